// Substitution: one pcre2_substitute call for the replacements it can do exactly (all matches,
// the first, or a bounded number through a substitute callout), and the rewrite of the one
// re-style template shape that maps directly onto PCRE2's replacement syntax.
#include "quazel.h"

#include <cstring>

// ---------------------------------------------------------------------------------------------
// Helpers

// Subjects above this many bytes always get the substitute callout, for its signal checks.
#define SUBSTITUTE_INTERRUPTIBLE_BYTES 65536

// State of the callout that bounds a global substitution to `limit` replacements.
struct SubstituteLimitState {
    uint32_t limit;  // the largest number of replacements to accept (2 to 8); 0: no bound
    int stopped;     // the callout refused a replacement during the current call
    uint32_t calls;  // callouts so far, to check for signals and the deadline every so often
    int interrupted; // a signal handler raised, or the deadline passed: the call was stopped
};

// Every 64 replacements the callout, which runs with the interpreter lock, lets signal
// handlers run and checks the time budget; 1 when the call must stop (exception set).
static int substitute_interrupted(SubstituteLimitState *state)
{
    if ((++state->calls & 63) == 0 && call_check_interrupts() < 0) {
        state->interrupted = 1;
        return 1;
    }
    return 0;
}

static int bounded_substitute_callout(pcre2_substitute_callout_block *block, void *data)
{
    SubstituteLimitState *state = (SubstituteLimitState *)data;
    if (substitute_interrupted(state)) {
        return -1;
    }
    if (state->limit == 0 || state->limit >= block->subscount) {
        return 0;
    }
    // Refuse and stop: PCRE2 keeps this match's text and copies the rest of the subject.
    state->stopped = 1;
    return -1;
}

// One accepted replacement: the match in the subject and the replacement in the output (bytes).
struct SubstituteSegment {
    Py_ssize_t match_start;
    Py_ssize_t match_end;
    Py_ssize_t output_start;
    Py_ssize_t output_end;
};

// State of the callout that records every accepted replacement (and bounds them like above).
struct SubstituteRecording {
    SubstituteLimitState limit;    // first, so the bounding callout can share it
    SubstituteSegment *segments;   // from PyMem_Malloc, owned by the call
    Py_ssize_t segment_count;
    Py_ssize_t segment_capacity;
    int out_of_memory;             // a segment could not be stored; the call was stopped

    ~SubstituteRecording() { PyMem_Free(segments); }
};

// The PCRE2 resources of one substitution, with their one release path: those of a match (with
// a context whenever a substitute callout is wanted) and the callout, taken off the context
// before the context goes back to its cache, so that no later user calls into this call's state.
struct SubstituteResources {
    MatchResources match;
    int callout_installed = 0;

    ~SubstituteResources()
    {
        if (callout_installed) {
            pcre2_set_substitute_callout(match.context, nullptr, nullptr);
        }
    }
};

static int recording_substitute_callout(pcre2_substitute_callout_block *block, void *data)
{
    SubstituteRecording *recording = (SubstituteRecording *)data;
    if (substitute_interrupted(&recording->limit)) {
        return -1;
    }
    if (recording->limit.limit != 0 && recording->limit.limit < block->subscount) {
        recording->limit.stopped = 1;
        return -1;
    }
    if (recording->segment_count == recording->segment_capacity) {
        Py_ssize_t capacity = recording->segment_capacity < 16 ? 16
                                                               : recording->segment_capacity * 2;
        if (capacity > PY_SSIZE_T_MAX / (Py_ssize_t)sizeof(SubstituteSegment)) {
            recording->out_of_memory = 1;
            return -1;
        }
        SubstituteSegment *grown = (SubstituteSegment *)PyMem_Realloc(
            recording->segments, (size_t)capacity * sizeof(SubstituteSegment));
        if (grown == nullptr) {
            recording->out_of_memory = 1;
            return -1;
        }
        recording->segments = grown;
        recording->segment_capacity = capacity;
    }
    SubstituteSegment *segment = &recording->segments[recording->segment_count++];
    segment->match_start = (Py_ssize_t)block->ovector[0];
    segment->match_end = (Py_ssize_t)block->ovector[1];
    segment->output_start = (Py_ssize_t)block->output_offsets[0];
    segment->output_end = (Py_ssize_t)block->output_offsets[1];
    return 0;
}

// How the result text is produced. The output is written straight into the object that becomes
// the result wherever its kind is known in advance, so that no copy of it is made.
enum SubstituteOutput {
    SUBSTITUTE_OUTPUT_BYTES,     // bytes and buffer subjects: into a bytes object
    SUBSTITUTE_OUTPUT_ASCII,     // ASCII str: into an ASCII str (decoded if it is not ASCII)
    SUBSTITUTE_OUTPUT_SEGMENTS,  // other str: only the replacements are written; the result
                                 // joins slices of the subject with them (no UTF-8 decoding)
    SUBSTITUTE_OUTPUT_DECODE,    // other str: the whole text, decoded from UTF-8
};

static PyObject *substitute_buffer_new(SubstituteOutput output, Py_ssize_t capacity)
{
    if (output == SUBSTITUTE_OUTPUT_ASCII) {
        return PyUnicode_New(capacity, 127);
    }
    return PyBytes_FromStringAndSize(nullptr, capacity);
}

static char *substitute_buffer_data(PyObject *buffer)
{
    if (PyBytes_CheckExact(buffer)) {
        return PyBytes_AS_STRING(buffer);
    }
    return (char *)PyUnicode_DATA(buffer);
}

// Output buffer sizes of one call. A bounded substitution (count 2 to 8) makes at most count
// replacements, but PCRE2 writes the replacement of match count + 1 before the callout refuses
// it, and calls no callout once the buffer has overflowed (the length it then reports is that
// of an unbounded substitution). So the bound allows for count + 1 replacements: the
// unreplaced text never exceeds the subject, and one replacement of a literal is the literal,
// of a one-group template at most the template plus the subject.
static int substitute_buffer_sizes(Py_ssize_t subject_length, Py_ssize_t repl_length,
                                   Py_ssize_t count, int replacement_shape,
                                   Py_ssize_t *initial_outlen, Py_ssize_t *bounded_max_outlen)
{
    if (repl_length > PY_SSIZE_T_MAX - 16 || subject_length > PY_SSIZE_T_MAX - 16 - repl_length) {
        PyErr_NoMemory();
        return -1;
    }
    if (count <= 1) {
        *initial_outlen = subject_length + repl_length + 16;
        *bounded_max_outlen = *initial_outlen;
        return 0;
    }
    Py_ssize_t replacements = count + 1;
    Py_ssize_t room = PY_SSIZE_T_MAX - 16 - subject_length;
    if (repl_length > room / replacements) {
        PyErr_NoMemory();
        return -1;
    }
    *initial_outlen = subject_length + replacements * repl_length + 16;
    if (replacement_shape != 2) {
        *bounded_max_outlen = *initial_outlen;
        return 0;
    }
    if (subject_length > PY_SSIZE_T_MAX - repl_length) {
        PyErr_NoMemory();
        return -1;
    }
    Py_ssize_t per_replacement = subject_length + repl_length;
    if (per_replacement > room / replacements) {
        PyErr_NoMemory();
        return -1;
    }
    *bounded_max_outlen = subject_length + replacements * per_replacement + 16;
    if (*bounded_max_outlen < *initial_outlen) {
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

// Output buffer sizes of a replacement-only run, which writes the replacements alone: the bounds
// above without the subject's own text. Without a bound on the count the first buffer is a
// guess (replacements adding up to a quarter of the subject); PCRE2 reports the exact length
// when it is too small.
static void substitute_segment_buffer_sizes(Py_ssize_t subject_length, Py_ssize_t repl_length,
                                            Py_ssize_t count, int replacement_shape,
                                            Py_ssize_t *initial_outlen,
                                            Py_ssize_t *bounded_max_outlen)
{
    if (count == 0) {
        *initial_outlen = subject_length / 4 + repl_length + 16;
    } else if (count == 1) {
        *initial_outlen = repl_length + 16;
    } else {
        *initial_outlen = (count + 1) * repl_length + 16;
    }
    *bounded_max_outlen = *initial_outlen;
    if (count > 1 && replacement_shape == 2) {
        *bounded_max_outlen = (count + 1) * (subject_length + repl_length) + 16;
    }
}

// The character (a byte, or a code point) at index of a bytes or str replacement.
static Py_UCS4 replacement_character_at(PyObject *replacement, int replacement_is_bytes,
                                        Py_ssize_t index)
{
    if (replacement_is_bytes) {
        return (unsigned char)PyBytes_AS_STRING(replacement)[index];
    }
    return PyUnicode_ReadChar(replacement, index);
}

// Index of the first occurrence of character in [start, length), or a negative value.
static Py_ssize_t replacement_find_character(PyObject *replacement, int replacement_is_bytes,
                                             Py_UCS4 character, Py_ssize_t start,
                                             Py_ssize_t length)
{
    if (start >= length) {
        return -1;
    }
    if (replacement_is_bytes) {
        const char *data = PyBytes_AS_STRING(replacement);
        const void *hit = memchr(data + start, (int)character, (size_t)(length - start));
        return hit == nullptr ? -1 : (const char *)hit - data;
    }
    return PyUnicode_FindChar(replacement, character, start, length, 1);
}

static inline int is_decimal_digit(Py_UCS4 character)
{
    return character >= '0' && character <= '9';
}

// Whether the pattern has a named group of exactly this name.
static int pattern_has_ascii_group_name(PatternObject *self, const char *name,
                                        Py_ssize_t name_length)
{
    uint32_t name_count = 0;
    uint32_t entry_size = 0;
    PCRE2_SPTR table = nullptr;
    if (pcre2_pattern_info(self->code, PCRE2_INFO_NAMECOUNT, &name_count) != 0
        || pcre2_pattern_info(self->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size) != 0
        || pcre2_pattern_info(self->code, PCRE2_INFO_NAMETABLE, &table) != 0) {
        return 0;
    }
    if (table == nullptr || entry_size < 3 || name_count == 0) {
        return 0;
    }
    // Each entry: the 2-byte group number, then the name padded with zero bytes.
    for (uint32_t i = 0; i < name_count; i++) {
        const char *entry_name = (const char *)table + (size_t)i * entry_size + 2;
        size_t stored_length = strnlen(entry_name, entry_size - 2);
        if ((Py_ssize_t)stored_length == name_length
            && memcmp(entry_name, name, (size_t)name_length) == 0) {
            return 1;
        }
    }
    return 0;
}

// A new replacement of the template's type: template[0:head_end] + "${" + inserted + "}" +
// template[tail_start:].
static PyObject *build_translated_replacement(PyObject *replacement, int replacement_is_bytes,
                                              Py_ssize_t length, Py_ssize_t head_end,
                                              const char *inserted, Py_ssize_t inserted_length,
                                              Py_ssize_t tail_start, Py_ssize_t result_length)
{
    Py_ssize_t tail_length = length - tail_start;
    if (replacement_is_bytes) {
        PyObject *result = PyBytes_FromStringAndSize(nullptr, result_length);
        if (result == nullptr) {
            return nullptr;
        }
        const char *source = PyBytes_AS_STRING(replacement);
        char *target = PyBytes_AS_STRING(result);
        memcpy(target, source, (size_t)head_end);
        target += head_end;
        *target++ = '$';
        *target++ = '{';
        memcpy(target, inserted, (size_t)inserted_length);
        target += inserted_length;
        *target++ = '}';
        memcpy(target, source + tail_start, (size_t)tail_length);
        return result;
    }

    Py_UCS4 max_char;
    switch (PyUnicode_KIND(replacement)) {
    case PyUnicode_1BYTE_KIND:
        max_char = PyUnicode_IS_ASCII(replacement) ? 127 : 255;
        break;
    case PyUnicode_2BYTE_KIND:
        max_char = 65535;
        break;
    default:
        max_char = 1114111;
        break;
    }
    PyObject *result = PyUnicode_New(result_length, max_char);
    if (result == nullptr) {
        return nullptr;
    }
    Py_ssize_t position = 0;
    if (head_end > 0 && PyUnicode_CopyCharacters(result, 0, replacement, 0, head_end) < 0) {
        goto fail;
    }
    position = head_end;
    if (PyUnicode_WriteChar(result, position++, '$') < 0
        || PyUnicode_WriteChar(result, position++, '{') < 0) {
        goto fail;
    }
    for (Py_ssize_t i = 0; i < inserted_length; i++) {
        if (PyUnicode_WriteChar(result, position++, (unsigned char)inserted[i]) < 0) {
            goto fail;
        }
    }
    if (PyUnicode_WriteChar(result, position++, '}') < 0) {
        goto fail;
    }
    if (tail_length > 0
        && PyUnicode_CopyCharacters(result, position, replacement, tail_start, tail_length) < 0) {
        goto fail;
    }
    return result;

fail:
    Py_DECREF(result);
    return nullptr;
}

// Rewrites an re template holding exactly one group reference (\1..\9, \g<n>, \g<name>) into
// PCRE2 syntax. Sets *handled and returns the new replacement, or leaves *handled clear and
// returns null (with an exception only when building the rewrite failed).
static PyObject *pattern_translate_single_replacement(PatternObject *self, PyObject *replacement,
                                                      int *handled)
{
    *handled = 0;
    int replacement_is_bytes;
    if (PyBytes_CheckExact(replacement)) {
        replacement_is_bytes = 1;
    } else if (PyUnicode_CheckExact(replacement)) {
        replacement_is_bytes = 0;
    } else {
        return nullptr;
    }
    Py_ssize_t length = replacement_is_bytes ? PyBytes_GET_SIZE(replacement)
                                             : PyUnicode_GET_LENGTH(replacement);

    Py_ssize_t slash_index = replacement_find_character(replacement, replacement_is_bytes, '\\',
                                                        0, length);
    if (slash_index < 0) {
        return nullptr;
    }
    if (replacement_find_character(replacement, replacement_is_bytes, '$', 0, length) >= 0) {
        return nullptr;
    }
    if (slash_index + 1 >= length) {
        return nullptr;
    }
    Py_UCS4 selector = replacement_character_at(replacement, replacement_is_bytes,
                                                slash_index + 1);

    if (selector >= '1' && selector <= '9') {
        if ((uint32_t)(selector - '0') > self->capture_count) {
            return nullptr;
        }
        Py_ssize_t tail_start = slash_index + 2;
        if (tail_start < length
            && is_decimal_digit(replacement_character_at(replacement, replacement_is_bytes,
                                                         tail_start))) {
            return nullptr;
        }
        if (replacement_find_character(replacement, replacement_is_bytes, '\\', tail_start,
                                       length) >= 0) {
            return nullptr;
        }
        if (length >= PY_SSIZE_T_MAX - 1) {
            PyErr_NoMemory();
            return nullptr;
        }
        char digit = (char)selector;
        PyObject *result = build_translated_replacement(replacement, replacement_is_bytes, length,
                                                        slash_index, &digit, 1, tail_start,
                                                        length + 2);
        if (result != nullptr) {
            *handled = 1;
        }
        return result;
    }

    if (selector != 'g' || slash_index + 4 >= length
        || replacement_character_at(replacement, replacement_is_bytes, slash_index + 2) != '<') {
        return nullptr;
    }
    char name[128];
    Py_ssize_t name_length = 0;
    int numeric = 1;
    uint32_t group_index = 0;
    Py_ssize_t position = slash_index + 3;
    for (;; position++) {
        if (position >= length) {
            return nullptr;  // no closing '>'
        }
        Py_UCS4 character = replacement_character_at(replacement, replacement_is_bytes, position);
        if (character == '>') {
            break;
        }
        if (character > 0x7F || name_length >= (Py_ssize_t)sizeof(name)) {
            return nullptr;
        }
        name[name_length++] = (char)character;
        if (numeric && is_decimal_digit(character)) {
            uint32_t digit = (uint32_t)(character - '0');
            if (group_index > (UINT32_MAX - digit) / 10) {
                return nullptr;
            }
            group_index = group_index * 10 + digit;
        } else {
            numeric = 0;
        }
    }
    if (name_length == 0) {
        return nullptr;
    }
    Py_ssize_t tail_start = position + 1;
    if (replacement_find_character(replacement, replacement_is_bytes, '\\', tail_start,
                                   length) >= 0) {
        return nullptr;
    }
    if (numeric ? group_index > self->capture_count
                : !pattern_has_ascii_group_name(self, name, name_length)) {
        return nullptr;
    }
    PyObject *result = build_translated_replacement(replacement, replacement_is_bytes, length,
                                                    slash_index, name, name_length, tail_start,
                                                    length - 1);
    if (result != nullptr) {
        *handled = 1;
    }
    return result;
}

// Everything one substitution call passes to pcre2_substitute.
struct SubstituteCall {
    PatternObject *pattern;
    const pcre2_code *code;              // the pattern's code, or its ASCII twin
    const SubjectView *view;
    const char *repl_data;
    Py_ssize_t repl_length;
    pcre2_match_data *match_data;
    pcre2_match_context *match_context;  // may be null
    Py_ssize_t count;
    int guard_jit;                       // surround each call with the JIT guard
    Py_ssize_t initial_outlen;
    Py_ssize_t bounded_max_outlen;
    SubstituteRecording *callout_state;  // the installed callout's state (limit first)
};

// Runs pcre2_substitute into a new buffer object, retrying with a larger one while PCRE2 reports
// that it was too small (five attempts in all). Returns the number of accepted replacements with
// *buffer_out (owned) and *outlen_out set, or -1 with an exception set.
static int substitute_run(SubstituteCall *call, uint32_t sub_options, SubstituteOutput output,
                          PyObject **buffer_out, Py_ssize_t *outlen_out)
{
    SubstituteRecording *state = call->callout_state;
    Py_ssize_t out_capacity = call->initial_outlen;
    PyObject *buffer = substitute_buffer_new(output, out_capacity);
    if (buffer == nullptr) {
        return -1;
    }
    PCRE2_SIZE outlen = (PCRE2_SIZE)out_capacity;
    int rc = PCRE2_ERROR_NOMEMORY;
    for (int attempts = 0; attempts < 5; attempts++) {
        state->limit.stopped = 0;
        state->segment_count = 0;
        state->out_of_memory = 0;
        if (call->guard_jit) {
            jit_guard_acquire();
        }
        rc = pcre2_substitute(call->code, (PCRE2_SPTR)call->view->utf8_data,
                              (PCRE2_SIZE)call->view->subject_length_bytes, 0, sub_options,
                              call->match_data, call->match_context,
                              (PCRE2_SPTR)call->repl_data, (PCRE2_SIZE)call->repl_length,
                              (PCRE2_UCHAR *)substitute_buffer_data(buffer), &outlen);
        if (call->guard_jit) {
            jit_guard_release();
        }
        if (rc == PCRE2_ERROR_JIT_STACKLIMIT && (sub_options & PCRE2_NO_JIT) == 0) {
            // A match needs more JIT stack than allowed: the whole call is made again on the
            // interpreter (nothing has been handed to Python yet).
            sub_options |= PCRE2_NO_JIT;
            attempts--;
            continue;
        }
        if (rc != PCRE2_ERROR_NOMEMORY || state->limit.interrupted) {
            break;
        }
        size_t new_capacity;
        if (call->count > 1) {
            if (out_capacity >= call->bounded_max_outlen) {
                break;
            }
            new_capacity = call->bounded_max_outlen / 2 < out_capacity
                               ? (size_t)call->bounded_max_outlen
                               : (size_t)out_capacity * 2;
        } else if (outlen == ~(PCRE2_SIZE)0) {
            if (call->view->subject_length_bytes > PY_SSIZE_T_MAX - call->initial_outlen) {
                break;
            }
            new_capacity = (size_t)(call->view->subject_length_bytes + call->initial_outlen);
        } else {
            new_capacity = outlen;
        }
        if (new_capacity < (size_t)call->initial_outlen) {
            new_capacity = (size_t)call->initial_outlen;
        }
        if (new_capacity > (size_t)PY_SSIZE_T_MAX) {
            break;
        }
        // The contents need not survive: every attempt writes the output from the start.
        Py_DECREF(buffer);
        out_capacity = (Py_ssize_t)new_capacity;
        buffer = substitute_buffer_new(output, out_capacity);
        if (buffer == nullptr) {
            return -1;
        }
        outlen = (PCRE2_SIZE)new_capacity;
    }
    if (state->limit.interrupted) {
        Py_DECREF(buffer);
        return -1;
    }
    if (rc == PCRE2_ERROR_NOMEMORY || state->out_of_memory) {
        Py_DECREF(buffer);
        PyErr_NoMemory();
        return -1;
    }
    if (rc < 0) {
        Py_DECREF(buffer);
        raise_attempt_error("substitute", rc, pcre2_get_startchar(call->match_data));
        return -1;
    }
    if (call->count > 1 && state->limit.stopped && rc > 0) {
        rc--;  // PCRE2 counts the refused match among its replacements
    }
    *buffer_out = buffer;
    *outlen_out = (Py_ssize_t)outlen;
    return rc;
}

// The result text from a buffer filled by substitute_run (whose reference is consumed).
static PyObject *substitute_finish_buffer(PyObject *buffer, Py_ssize_t outlen,
                                          SubstituteOutput output, int known_ascii)
{
    if (output == SUBSTITUTE_OUTPUT_BYTES) {
        if (_PyBytes_Resize(&buffer, outlen) < 0) {
            return nullptr;
        }
        return buffer;
    }
    const char *data = substitute_buffer_data(buffer);
    if (output == SUBSTITUTE_OUTPUT_ASCII
        && (known_ascii || (Py_ssize_t)ascii_prefix_length(data, outlen) == outlen)) {
        if (PyUnicode_Resize(&buffer, outlen) < 0) {
            Py_DECREF(buffer);
            return nullptr;
        }
        return buffer;
    }
    PyObject *text = PyUnicode_DecodeUTF8(data, outlen, "strict");
    Py_DECREF(buffer);
    return text;
}

// Slice [start_index, end_index) of a str subject, appended to the list.
static int substitute_append_slice(PyObject *pieces, PyObject *subject, Py_ssize_t start_index,
                                   Py_ssize_t end_index)
{
    PyObject *slice = PyUnicode_Substring(subject, start_index, end_index);
    if (slice == nullptr) {
        return -1;
    }
    int rc = PyList_Append(pieces, slice);
    Py_DECREF(slice);
    return rc;
}

// The result of a replacement-only run over a non-ASCII str: the subject's text between the
// recorded matches, sliced in the subject's own representation, joined with the decoded
// replacements. Returns null with *fallback set (and no exception) when a match boundary falls
// inside a character or a replacement is not valid UTF-8 (a pattern without PCRE2_UTF); the
// caller then builds the text by decoding, which reports such text as before.
static PyObject *substitute_join_segments(const SubjectView *view, PyObject *subject_obj,
                                          const SubstituteRecording *recording, const char *out,
                                          Py_ssize_t outlen, int *fallback)
{
    *fallback = 0;
    const char *data = view->utf8_data;
    Py_ssize_t length = view->subject_length_bytes;
    if (recording->segment_count == 0) {
        // A new object equal to the subject.
        return PyUnicode_FromKindAndData(PyUnicode_KIND(subject_obj), PyUnicode_DATA(subject_obj),
                                         PyUnicode_GET_LENGTH(subject_obj));
    }
    PyObject *pieces = PyList_New(0);
    if (pieces == nullptr) {
        return nullptr;
    }
    PyObject *replacement = nullptr;  // the last decoded replacement, reused while equal
    Py_ssize_t replacement_start = 0, replacement_length = -1;
    Py_ssize_t previous_end = 0, previous_index = 0;
    PyObject *result = nullptr;
    for (Py_ssize_t i = 0; i < recording->segment_count; i++) {
        const SubstituteSegment *segment = &recording->segments[i];
        if (segment->match_start < previous_end || segment->match_end < segment->match_start
            || segment->match_end > length || segment->output_start < 0
            || segment->output_end < segment->output_start || segment->output_end > outlen
            || !utf8_is_boundary(data, length, segment->match_start)
            || !utf8_is_boundary(data, length, segment->match_end)) {
            *fallback = 1;
            goto done;
        }
        Py_ssize_t start_index = previous_index
                                 + utf8_offset_to_index(data + previous_end,
                                                        segment->match_start - previous_end);
        if (start_index > previous_index
            && substitute_append_slice(pieces, subject_obj, previous_index, start_index) < 0) {
            goto done;
        }
        Py_ssize_t output_length = segment->output_end - segment->output_start;
        if (output_length > 0) {
            const char *output = out + segment->output_start;
            if (replacement == nullptr || output_length != replacement_length
                || memcmp(output, out + replacement_start, (size_t)output_length) != 0) {
                Py_XDECREF(replacement);
                replacement = PyUnicode_DecodeUTF8(output, output_length, "strict");
                if (replacement == nullptr) {
                    if (PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
                        PyErr_Clear();
                        *fallback = 1;
                    }
                    goto done;
                }
                replacement_start = segment->output_start;
                replacement_length = output_length;
            }
            if (PyList_Append(pieces, replacement) < 0) {
                goto done;
            }
        }
        previous_index = start_index
                         + utf8_offset_to_index(data + segment->match_start,
                                                segment->match_end - segment->match_start);
        previous_end = segment->match_end;
    }
    if (previous_end < length
        && substitute_append_slice(pieces, subject_obj, previous_index,
                                   PyUnicode_GET_LENGTH(subject_obj)) < 0) {
        goto done;
    }
    {
        PyObject *empty = PyUnicode_FromStringAndSize("", 0);
        if (empty != nullptr) {
            result = PyUnicode_Join(empty, pieces);
            Py_DECREF(empty);
        }
    }
done:
    Py_XDECREF(replacement);
    Py_DECREF(pieces);
    return result;
}

// 1 when this library's pcre2_substitute steps over a whole CRLF after an empty match under
// the NUL newline convention, as releases before 10.45 do, where a scan steps one character
// (CRLF is no newline there). Probed once.
static int substitute_steps_over_crlf_under_nul()
{
    static std::atomic<int> answer{-1};
    int known = answer.load(std::memory_order_relaxed);
    if (known >= 0) {
        return known;
    }
    int steps = 0;
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code *code = pcre2_compile((PCRE2_SPTR) "(*NUL)", 6, 0, &error_code, &error_offset,
                                     nullptr);
    if (code != nullptr) {
        PCRE2_UCHAR output[16];
        PCRE2_SIZE output_length = sizeof(output);
        int rc = pcre2_substitute(code, (PCRE2_SPTR) "\r\n", 2, 0, PCRE2_SUBSTITUTE_GLOBAL,
                                  nullptr, nullptr, (PCRE2_SPTR) "-", 1, output, &output_length);
        steps = rc == 2;  // "-\r\n-" rather than "-\r-\n-"
        pcre2_code_free(code);
    }
    answer.store(steps, std::memory_order_relaxed);
    return steps;
}

// 1 when pcre2_substitute would step differently from the scan cursor after an empty match:
// without PCRE2_UTF it steps one byte, where every scan of a non-ASCII str steps over the
// whole character; and before 10.45 it steps over a CRLF under the NUL convention. Only a
// pattern that may match an empty string (or that \K may leave empty) ever steps.
static int substitute_steps_differ(PatternObject *self, const SubjectView *view)
{
    if (pattern_newline_is_nul(self) && substitute_steps_over_crlf_under_nul()) {
        return 1;
    }
    if ((self->compile_options & PCRE2_UTF) || view->subject_is_bytes || view->ascii_text) {
        return 0;
    }
    uint32_t may_match_empty = 1;
    if (pcre2_pattern_info(self->code, PCRE2_INFO_MATCHEMPTY, &may_match_empty) != 0 ||
        may_match_empty) {
        return 1;
    }
    return source_contains(PyBytes_AS_STRING(self->pattern_bytes),
                           PyBytes_GET_SIZE(self->pattern_bytes), "\\K");
}

// ---------------------------------------------------------------------------------------------
// Methods

PyObject *Pattern_substitute(PatternObject *self, PyObject *subject_obj, PyObject *repl_obj,
                             Py_ssize_t count, int replacement_shape)
{
    if ((size_t)count > 8 || (count > 1 && replacement_shape == 0)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    CallBudget budget;

    const char *repl_data;
    Py_ssize_t repl_length;
    int repl_is_bytes;
    int repl_is_ascii = 0;
    if (PyBytes_Check(repl_obj)) {
        repl_data = PyBytes_AS_STRING(repl_obj);
        repl_length = PyBytes_GET_SIZE(repl_obj);
        repl_is_bytes = 1;
    } else if (PyUnicode_Check(repl_obj)) {
        if (PyUnicode_IS_ASCII(repl_obj)) {
            repl_data = (const char *)PyUnicode_DATA(repl_obj);
            repl_length = PyUnicode_GET_LENGTH(repl_obj);
            repl_is_ascii = 1;
        } else {
            repl_data = PyUnicode_AsUTF8AndSize(repl_obj, &repl_length);
            if (repl_data == nullptr) {
                if (self->surrogate_mode != 0 && PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
                    // Lone surrogates: the package's general substitution joins strs itself.
                    PyErr_Clear();
                    Py_RETURN_NOTIMPLEMENTED;
                }
                return nullptr;
            }
        }
        repl_is_bytes = 0;
    } else {
        PyErr_SetString(PyExc_TypeError, "replacement must be str or bytes");
        return nullptr;
    }

    SubjectView view = {};
    if (subject_view_prepare(&self, subject_obj, SUBJECT_TYPE_ERROR_BULK, &view) < 0) {
        return nullptr;
    }
    SubjectViewScope view_scope{view};
    if (view.surrogates_mapped && text_holds_stand_ins(repl_obj)) {
        // The output's stand-ins could not all be read back as surrogates: the package's
        // general substitution joins strs itself.
        Py_RETURN_NOTIMPLEMENTED;
    }
    if (repl_is_bytes != view.subject_is_bytes) {
        PyErr_SetString(PyExc_TypeError, "replacement must be the same type as the subject");
        return nullptr;
    }
    if (substitute_steps_differ(self, &view)) {
        Py_RETURN_NOTIMPLEMENTED;
    }

    SubstituteOutput output;
    if (view.subject_is_bytes) {
        output = SUBSTITUTE_OUTPUT_BYTES;
    } else if (view.ascii_text) {
        output = SUBSTITUTE_OUTPUT_ASCII;
    } else {
#ifdef PCRE2_SUBSTITUTE_REPLACEMENT_ONLY
        output = SUBSTITUTE_OUTPUT_SEGMENTS;
#else
        output = SUBSTITUTE_OUTPUT_DECODE;
#endif
    }
    // A literal (no backslash or dollar sign), or a template whose only insertion is a group,
    // cannot produce anything but ASCII from an ASCII subject.
    int known_ascii = repl_is_ascii
                      && (replacement_shape == 2
                          || (memchr(repl_data, '\\', (size_t)repl_length) == nullptr
                              && memchr(repl_data, '$', (size_t)repl_length) == nullptr));

    SubstituteRecording callout_state = {};
    callout_state.limit.limit = count > 1 ? (uint32_t)count : 0;
    // The substitute callout bounds the count, records the segments and checks for signals
    // and the deadline between replacements; a short subject without either of the first two
    // finishes soon enough to go without it.
    const int callout_wanted = output == SUBSTITUTE_OUTPUT_SEGMENTS || count > 1 ||
                               call_budget_active() ||
                               view.subject_length_bytes > SUBSTITUTE_INTERRUPTIBLE_BYTES;
    SubstituteResources res;
    if (res.match.acquire(self, 1, callout_wanted) < 0) {
        return nullptr;
    }
    pcre2_match_context *match_context = res.match.context;
    int rc = 0;
    if (output == SUBSTITUTE_OUTPUT_SEGMENTS) {
        rc = pcre2_set_substitute_callout(match_context, recording_substitute_callout,
                                          &callout_state);
    } else if (callout_wanted) {
        rc = pcre2_set_substitute_callout(match_context, bounded_substitute_callout,
                                          &callout_state.limit);
    }
    if (rc < 0) {
        raise_quazel_error("set_substitute_callout", rc, 0);
        return nullptr;
    }
    res.callout_installed = callout_wanted;

    // PCRE2 runs its internal matches through pcre2_match, whose JIT dispatch never takes
    // match-time anchoring (its retry after an empty match is anchored and so runs in the
    // interpreter), and these options carry no anchoring bit: the JIT anchoring fault of some
    // builds cannot reach a substitution. PCRE2 checks a bytes-like subject's UTF once per call.
    uint32_t sub_options = PCRE2_SUBSTITUTE_EXTENDED | PCRE2_SUBSTITUTE_UNSET_EMPTY
                           | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
    if (count != 1) {
        sub_options |= PCRE2_SUBSTITUTE_GLOBAL;
    }
    if (!view.subject_is_bytes) {
        sub_options |= PCRE2_NO_UTF_CHECK;
    }

    SubstituteCall call = {};
    call.pattern = self;
    call.code = self->code;
    // An ASCII subject with a replacement free of escapes (which could spell non-ASCII text,
    // read differently without UTF) runs on the pattern's ASCII twin when it has one.
    if (view.ascii_text && repl_is_ascii && memchr(repl_data, '\\', (size_t)repl_length) == nullptr
        && self->ascii_twin_eligible.load(std::memory_order_relaxed) && ascii_twin_enabled()) {
        if (const pcre2_code *twin = pattern_ascii_twin(self)) {
            call.code = twin;
            if (res.match.jit_stack == nullptr) {
                sub_options |= PCRE2_NO_JIT;  // the twin always has JIT code; keep jit=False
            }
        }
    }
    call.view = &view;
    call.repl_data = repl_data;
    call.repl_length = repl_length;
    call.match_data = res.match.match_data;
    call.match_context = match_context;
    call.count = count;
    call.callout_state = &callout_state;
    if (substitute_buffer_sizes(view.subject_length_bytes, repl_length, count, replacement_shape,
                                &call.initial_outlen, &call.bounded_max_outlen) < 0) {
        return nullptr;
    }
    size_t code_jit_size = 0;
    if (pcre2_pattern_info(call.code, PCRE2_INFO_JITSIZE, &code_jit_size) != 0) {
        code_jit_size = 0;
    }
    call.guard_jit = res.match.jit_stack != nullptr || code_jit_size != 0;

    PyObject *buffer = nullptr;
    Py_ssize_t outlen = 0;
#ifdef PCRE2_SUBSTITUTE_REPLACEMENT_ONLY
    if (output == SUBSTITUTE_OUTPUT_SEGMENTS) {
        SubstituteCall segment_call = call;
        substitute_segment_buffer_sizes(view.subject_length_bytes, repl_length, count,
                                        replacement_shape, &segment_call.initial_outlen,
                                        &segment_call.bounded_max_outlen);
        rc = substitute_run(&segment_call, sub_options | PCRE2_SUBSTITUTE_REPLACEMENT_ONLY,
                            output, &buffer, &outlen);
        if (rc < 0) {
            return nullptr;
        }
        int fallback = 0;
        PyObject *text = substitute_join_segments(&view, subject_obj, &callout_state,
                                                  PyBytes_AS_STRING(buffer), outlen, &fallback);
        Py_CLEAR(buffer);
        if (text != nullptr && view.surrogates_mapped) {
            text = surrogates_restore(text);
        }
        if (text != nullptr) {
            return Py_BuildValue("(Ni)", text, rc);
        }
        if (!fallback) {
            return nullptr;
        }
        // Run again over the whole text, bounded as before but without recording.
        output = SUBSTITUTE_OUTPUT_DECODE;
        pcre2_set_substitute_callout(match_context, bounded_substitute_callout,
                                     &callout_state.limit);  // the context exists: segments
    }
#endif
    rc = substitute_run(&call, sub_options, output, &buffer, &outlen);
    if (rc < 0) {
        return nullptr;
    }
    PyObject *text = substitute_finish_buffer(buffer, outlen, output, known_ascii);
    if (text != nullptr && view.surrogates_mapped) {
        text = surrogates_restore(text);  // group values hold the stand-ins
    }
    if (text == nullptr) {
        return nullptr;
    }
    return Py_BuildValue("(Ni)", text, rc);
}

static PyObject *Pattern_substitute_method(PyObject *self, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"subject", "replacement", "count", nullptr};
    PyObject *subject = nullptr;
    PyObject *replacement = nullptr;
    Py_ssize_t count = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOn", (char **)keywords, &subject,
                                     &replacement, &count)) {
        return nullptr;
    }
    return Pattern_substitute((PatternObject *)self, subject, replacement, count, 0);
}

static PyObject *Pattern_substitute_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 2 && nargs != 3) {
        PyErr_Format(PyExc_TypeError,
                     "_substitute_fast() takes 2 or 3 positional arguments (%zd given)", nargs);
        return nullptr;
    }
    Py_ssize_t count = 0;
    if (nargs == 3) {
        count = PyLong_AsSsize_t(args[2]);
        if (count == -1 && PyErr_Occurred()) {
            return nullptr;
        }
    }
    PyObject *replacement = args[1];
    int replacement_shape = 0;
    if (count > 1) {
        if (PyBytes_CheckExact(replacement)) {
            const char *data = PyBytes_AS_STRING(replacement);
            size_t length = (size_t)PyBytes_GET_SIZE(replacement);
            replacement_shape = memchr(data, '\\', length) == nullptr
                                && memchr(data, '$', length) == nullptr;
        } else if (PyUnicode_CheckExact(replacement)) {
            Py_ssize_t length = PyUnicode_GET_LENGTH(replacement);
            Py_ssize_t slash = PyUnicode_FindChar(replacement, '\\', 0, length, 1);
            Py_ssize_t dollar = slash == -1 ? PyUnicode_FindChar(replacement, '$', 0, length, 1)
                                            : slash;
            if (slash == -2 || dollar == -2) {
                return nullptr;
            }
            replacement_shape = slash == -1 && dollar == -1;
        }
    }
    return Pattern_substitute((PatternObject *)self, args[0], replacement, count,
                              replacement_shape);
}

static PyObject *Pattern_substitute_python_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 2 && nargs != 3) {
        PyErr_Format(PyExc_TypeError,
                     "_substitute_python_fast() takes 2 or 3 positional arguments (%zd given)",
                     nargs);
        return nullptr;
    }
    Py_ssize_t count = 0;
    if (nargs == 3) {
        count = PyLong_AsSsize_t(args[2]);
        if (count == -1 && PyErr_Occurred()) {
            return nullptr;
        }
    }
    // The substitution declines these counts whatever the template; skip the rewrite.
    if ((size_t)count > 8) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    int handled = 0;
    PyObject *translated = pattern_translate_single_replacement((PatternObject *)self, args[1],
                                                                &handled);
    if (!handled) {
        if (PyErr_Occurred()) {
            return nullptr;
        }
        Py_RETURN_NOTIMPLEMENTED;
    }
    PyObject *result = Pattern_substitute((PatternObject *)self, args[0], translated, count, 2);
    Py_DECREF(translated);
    return result;
}

const PyMethodDef substitute_pattern_methods[] = {
    {"substitute", (PyCFunction)(void (*)(void))Pattern_substitute_method,
     METH_VARARGS | METH_KEYWORDS, "Fast substitution using pcre2_substitute."},
    {"_substitute_fast", (PyCFunction)(void (*)(void))Pattern_substitute_fast, METH_FASTCALL,
     nullptr},
    {"_substitute_python_fast", (PyCFunction)(void (*)(void))Pattern_substitute_python_fast,
     METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
