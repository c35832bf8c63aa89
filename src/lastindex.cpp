// Match.lastindex and Match.lastgroup. The ovector does not record the order in which groups
// closed, so when two or more groups took part the match is replayed, anchored at its start,
// with automatic callouts; the capture_last seen by the final callout (at the end of the
// pattern, just before success) is the group that closed last.
#include "quazel.h"

#include <cstring>

namespace {

struct LastIndexReplayState {
    uint32_t capture_last;  // capture_last of the most recent callout
    int seen;               // 1 once any callout has run
};

}  // namespace

static int lastindex_replay_callout(pcre2_callout_block *block, void *data)
{
    LastIndexReplayState *state = (LastIndexReplayState *)data;
    state->capture_last = block->capture_last;
    state->seen = 1;
    return 0;
}

// The pattern's replay code, compiled on first use and published once for all its Matches.
static pcre2_code *pattern_get_lastindex_replay_code(PatternObject *pattern)
{
    pcre2_code *code = pattern->lastindex_replay_code.load(std::memory_order_acquire);
    if (code != nullptr) {
        return code;
    }
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    code = pcre2_compile((PCRE2_SPTR)PyBytes_AS_STRING(pattern->pattern_bytes),
                         (PCRE2_SIZE)PyBytes_GET_SIZE(pattern->pattern_bytes),
                         pattern->original_compile_options | PCRE2_AUTO_CALLOUT, &error_code,
                         &error_offset, nullptr);
    if (code == nullptr) {
        raise_quazel_error("lastindex compile", error_code, error_offset);
        return nullptr;
    }
    pcre2_code *expected = nullptr;
    if (!pattern->lastindex_replay_code.compare_exchange_strong(
            expected, code, std::memory_order_acq_rel, std::memory_order_acquire)) {
        pcre2_code_free(code);
        return expected;
    }
    return code;
}

// The subject length the replay passes: the one the producing attempt passed when known,
// else the subject cut at endpos.
static int match_replay_subject_length(MatchObject *self, Py_ssize_t *length_out)
{
    if (self->replay_length >= 0) {
        *length_out = self->replay_length;
        return 0;
    }
    if (self->subject_is_bytes) {
        Py_ssize_t length = self->public_endpos;
        *length_out = length < 0 ? 0 : (length > self->utf8_length ? self->utf8_length : length);
        return 0;
    }
    if (self->public_endpos >= PyUnicode_GET_LENGTH(self->subject)) {
        *length_out = self->utf8_length;
        return 0;
    }
    return utf8_index_to_offset(self->subject, self->public_endpos, length_out);
}

// Replays the match and checks that it reproduces the stored offsets; 0 with the recorded
// capture_last, or -1 with an exception set.
static int match_replay_lastindex(MatchObject *self, uint32_t *lastindex_out)
{
    pcre2_code *code = pattern_get_lastindex_replay_code(self->pattern);
    if (code == nullptr) {
        return -1;
    }
    pcre2_match_data *match_data = pcre2_match_data_create_from_pattern(code, nullptr);
    if (match_data == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    pcre2_match_context *context = pcre2_match_context_create(nullptr);
    if (context == nullptr) {
        pcre2_match_data_free(match_data);
        PyErr_NoMemory();
        return -1;
    }
    // The replay does the work of the original attempt again, so it runs under the same limits.
    match_context_apply_limits(context, self->pattern);
    int result = -1;
    LastIndexReplayState state = {0, 0};
    Py_ssize_t length = 0;
    PCRE2_SIZE start = (PCRE2_SIZE)self->ovector[0];
    uint32_t options = self->replay_options & ~(uint32_t)PCRE2_USE_OFFSET_LIMIT;
    int rc = pcre2_set_callout(context, lastindex_replay_callout, &state);
    if (rc < 0) {
        raise_quazel_error("lastindex set_callout", rc, 0);
        goto done;
    }
    if (match_replay_subject_length(self, &length) < 0) {
        goto done;
    }
    if (!self->subject_is_bytes || (length == self->utf8_length && start == 0)) {
        options |= PCRE2_ANCHORED | PCRE2_NO_UTF_CHECK;
    } else {
        // A cut or a later start was not validated as such; let PCRE2 check it.
        options = (options & ~(uint32_t)PCRE2_NO_UTF_CHECK) | PCRE2_ANCHORED;
    }
    rc = pcre2_match(code, (PCRE2_SPTR)self->utf8_data, (PCRE2_SIZE)length, start, options,
                     match_data, context);
    if (rc < 0) {
        raise_quazel_error("lastindex replay", rc, 0);
        goto done;
    }
    {
        const PCRE2_SIZE *replayed = pcre2_get_ovector_pointer(match_data);
        uint32_t replayed_count = pcre2_get_ovector_count(match_data);
        int reproduced = replayed != nullptr && replayed_count >= self->ovec_count;
        for (uint32_t i = 0; reproduced && i < 2 * self->ovec_count; i++) {
            reproduced = (Py_ssize_t)replayed[i] == self->ovector[i];
        }
        if (!reproduced || !state.seen) {
            PyErr_SetString(PyExc_RuntimeError,
                            "lastindex replay did not reproduce the original match");
            goto done;
        }
    }
    if (state.capture_last > self->pattern->capture_count) {
        PyErr_SetString(PyExc_RuntimeError, "PCRE2 returned an invalid capture_last");
        goto done;
    }
    *lastindex_out = state.capture_last;
    result = 0;
done:
    pcre2_match_context_free(context);
    pcre2_match_data_free(match_data);
    return result;
}

PyObject *Match_get_lastindex(PyObject *op, void *)
{
    MatchObject *self = (MatchObject *)op;
    if (self->ovec_count < 2) {
        Py_RETURN_NONE;
    }
    // Racing readers compute and store the same value.
    std::atomic_ref<int> cache(self->lastindex_cache);
    int cached = cache.load(std::memory_order_relaxed);
    if (cached != -2) {
        if (cached < 0) {
            Py_RETURN_NONE;
        }
        return PyLong_FromLong(cached);
    }
    // No or one participating group is decided from the stored offsets alone.
    int participating = 0;
    uint32_t only_group = 0;
    for (uint32_t i = 1; i < self->ovec_count && participating < 2; i++) {
        if (self->ovector[2 * i] >= 0 && self->ovector[2 * i + 1] >= 0) {
            participating++;
            only_group = i;
        }
    }
    uint32_t lastindex = 0;
    if (participating == 1) {
        lastindex = only_group;
    } else if (participating == 2 && match_replay_lastindex(self, &lastindex) < 0) {
        return nullptr;
    }
    if (lastindex == 0) {
        cache.store(-1, std::memory_order_relaxed);
        Py_RETURN_NONE;
    }
    cache.store((int)lastindex, std::memory_order_relaxed);
    return PyLong_FromLong((long)lastindex);
}

PyObject *Match_get_lastgroup(PyObject *op, void *closure)
{
    MatchObject *self = (MatchObject *)op;
    PyObject *lastindex_obj = Match_get_lastindex(op, closure);
    if (lastindex_obj == nullptr || lastindex_obj == Py_None) {
        return lastindex_obj;
    }
    unsigned long lastindex = PyLong_AsUnsignedLong(lastindex_obj);
    Py_DECREF(lastindex_obj);
    if (lastindex == (unsigned long)-1 && PyErr_Occurred()) {
        return nullptr;
    }
    uint32_t name_count = 0, entry_size = 0;
    PCRE2_SPTR table = nullptr;
    const pcre2_code *code = self->pattern->code;
    if (pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &name_count) == 0 &&
        pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size) == 0 &&
        pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table) == 0 && name_count > 0 &&
        entry_size >= 3 && table != nullptr) {
        for (uint32_t i = 0; i < name_count; i++) {
            const unsigned char *entry = table + (size_t)i * entry_size;
            unsigned long number = ((unsigned long)entry[0] << 8) | entry[1];
            if (number == lastindex) {
                const char *name = (const char *)entry + 2;
                return PyUnicode_DecodeUTF8(name, (Py_ssize_t)strnlen(name, entry_size - 2),
                                            "strict");
            }
        }
    }
    // Names the package added for groups PCRE2 knows by number only.
    PyObject *groupindex = self->pattern->groupindex;
    if (groupindex != nullptr && PyDict_GET_SIZE(groupindex) > (Py_ssize_t)name_count) {
        PyObject *name = nullptr, *number = nullptr;
        Py_ssize_t position = 0;
        while (PyDict_Next(groupindex, &position, &name, &number)) {
            Py_ssize_t value = PyLong_Check(number) ? PyLong_AsSsize_t(number) : -1;
            if (value < 0) {
                PyErr_Clear();
            } else if ((unsigned long)value == lastindex) {
                return Py_NewRef(name);
            }
        }
    }
    Py_RETURN_NONE;
}
