// Match.expand: the common templates are rendered natively (measure first, then fill once);
// everything else, every template error included, goes to quazel.re_compat, so the native
// paths only ever decline and never have to report template syntax errors.
#include "quazel.h"

#include <cstring>

// Most tokens one template may have on the native path.
#define EXPAND_MAX_TOKENS 8
// Longest group name looked up natively, in bytes.
#define EXPAND_MAX_NAME 128

namespace {

// One parsed token covers template[slash_index, reference_end). In the template a\g<2>b the token
// has slash_index 1, reference_end 6 and group_index 2, so the literal text around it is
// template[0:1] and template[6:].
struct MatchExpandToken {
    Py_ssize_t slash_index;    // index of the token's backslash in the template
    Py_ssize_t reference_end;  // index just past the token
    Py_ssize_t group_index;    // referenced group; -1 for a literal backslash
    int literal_backslash;     // 1 for a doubled backslash standing for one backslash
};

// Character access to an exact str or bytes template.
struct TemplateText {
    // Selects how at() reads data; kind matters only for str, where it gives the storage width of
    // one character.
    int is_bytes;
    int kind;
    // Borrowed from the template object, so the view is valid only while the caller keeps that
    // object alive.
    const void *data;
    Py_ssize_t length;

    // Does no bounds check: callers compare the index with length before reading.
    Py_UCS4 at(Py_ssize_t i) const
    {
        return is_bytes ? (Py_UCS4)((const unsigned char *)data)[i] : PyUnicode_READ(kind, data, i);
    }
};

}  // namespace

// Builds the view without copying or taking a reference. It accepts only bytes or str objects, so
// the paths that parse the template run their exact type check first.
static inline TemplateText template_text(PyObject *template_obj)
{
    if (PyBytes_Check(template_obj)) {
        return {1, 1, PyBytes_AS_STRING(template_obj), PyBytes_GET_SIZE(template_obj)};
    }
    return {0, PyUnicode_KIND(template_obj), PyUnicode_DATA(template_obj),
            PyUnicode_GET_LENGTH(template_obj)};
}

// The template type the native paths serve: exact bytes for byte subjects, exact str otherwise.
static inline int match_expand_template_supported(MatchObject *self, PyObject *template_obj)
{
    return self->subject_is_bytes ? PyBytes_CheckExact(template_obj)
                                  : PyUnicode_CheckExact(template_obj);
}

// Only the ten ASCII digits count; other Unicode digits fail here, so a reference written with
// them is not parsed as a number.
static inline int is_ascii_digit(Py_UCS4 c)
{
    return c >= '0' && c <= '9';
}

// The smallest maximum character that CPython's canonical form allows for this string.
static inline Py_UCS4 unicode_char_class(PyObject *text)
{
    // Tested before the kind, because ASCII strings also have the 1-byte kind but a lower bound,
    // 127 instead of 255.
    if (PyUnicode_IS_ASCII(text)) {
        return 127;
    }
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
        return 255;
    case PyUnicode_2BYTE_KIND:
        return 65535;
    default:
        return 0x10FFFF;
    }
}

// Index of the next backslash at or after `from`; -1 when none, -2 with an exception set.
static Py_ssize_t find_backslash(PyObject *template_obj, Py_ssize_t from, Py_ssize_t length)
{
    // Covers a token that ends exactly at the template's end, and keeps the size given to memchr
    // from going negative. Note that `length` is the end index of the search, not a count from
    // `from`.
    if (from >= length) {
        return -1;
    }
    if (PyBytes_Check(template_obj)) {
        const char *data = PyBytes_AS_STRING(template_obj);
        const void *hit = memchr(data + from, '\\', (size_t)(length - from));
        return hit == nullptr ? -1 : (const char *)hit - data;
    }
    // Direction 1 searches forward; this call is the only source of -2, since the memchr branch
    // cannot fail.
    return PyUnicode_FindChar(template_obj, '\\', from, length, 1);
}

// Adds a length to *total and returns 0, or returns -1 with MemoryError set and *total unchanged.
// The test subtracts from the maximum rather than adding first, because signed overflow would be
// undefined.
static int match_expand_checked_add(Py_ssize_t *total, Py_ssize_t value)
{
    if (value < 0 || *total > PY_SSIZE_T_MAX - value) {
        PyErr_NoMemory();
        return -1;
    }
    *total += value;
    return 0;
}

// 1 with *group_index set when the pattern has a group of that name, else 0.
static int match_expand_resolve_ascii_name(MatchObject *self, const char *name,
                                           Py_ssize_t name_length, Py_ssize_t *group_index)
{
    // Only a result of exactly 1 counts as found; anything else becomes 0, so the caller declines
    // and the fallback decides what the name means.
    return match_find_group_name(self, name, (size_t)name_length, group_index) == 1 ? 1 : 0;
}

// Gives an unset group that fills the whole template a result of the template's own type instead
// of None.
static PyObject *empty_result(int is_bytes)
{
    return is_bytes ? PyBytes_FromStringAndSize(nullptr, 0) : PyUnicode_New(0, 0);
}

// template[0:prefix_length] + group value + template[suffix_start:].
static PyObject *match_expand_render_reference(MatchObject *self, PyObject *template_obj,
                                               Py_ssize_t prefix_length, Py_ssize_t suffix_start,
                                               Py_ssize_t group_index, int *handled)
{
    TemplateText text = template_text(template_obj);
    // Declining here with *handled still 0 lets the next path or the fallback take over. The
    // checks also guarantee that prefix and suffix do not overlap, which the length arithmetic
    // below relies on.
    if (suffix_start < prefix_length || suffix_start > text.length || group_index < 0 ||
        group_index >= (Py_ssize_t)self->ovec_count) {
        return nullptr;
    }
    PyObject *value = match_get_group_value(self, group_index);
    // *handled is still 0 here; if the lookup left an exception set, match_expand_native sees it
    // and stops instead of trying further paths.
    if (value == nullptr) {
        return nullptr;
    }
    *handled = 1;
    // Once *handled is 1, a null return means a real failure with an exception set, not a decline.
    // For a\1b with group 1 equal to "xy", the prefix is 1, the suffix starts at 3 and the total
    // is 1 + 2 + 1 = 4.
    Py_ssize_t suffix_length = text.length - suffix_start;
    Py_ssize_t value_length = 0;
    // None marks a group that took no part in the match; it renders as nothing, so value becomes
    // null and its length stays 0.
    if (value == Py_None) {
        Py_DECREF(value);
        value = nullptr;
    } else {
        // When the template is nothing but the reference, the group value is already the answer,
        // and the reference held here passes to the caller without a copy.
        if (prefix_length == 0 && suffix_length == 0) {
            return value;
        }
        value_length = PyObject_Size(value);
        if (value_length < 0) {
            Py_DECREF(value);
            return nullptr;
        }
    }
    if (value == nullptr && prefix_length == 0 && suffix_length == 0) {
        return empty_result(text.is_bytes);
    }
    // Prefix and suffix together are no longer than the template, so the right side cannot go
    // negative and the sum below cannot overflow.
    if (value_length > PY_SSIZE_T_MAX - prefix_length - suffix_length) {
        Py_XDECREF(value);
        return PyErr_NoMemory();
    }
    Py_ssize_t total = prefix_length + value_length + suffix_length;
    PyObject *result;
    if (text.is_bytes) {
        // A null source allocates uninitialised storage; the three copies below fill all of it.
        result = PyBytes_FromStringAndSize(nullptr, total);
        if (result != nullptr) {
            char *out = PyBytes_AS_STRING(result);
            memcpy(out, text.data, (size_t)prefix_length);
            if (value != nullptr) {
                memcpy(out + prefix_length, PyBytes_AS_STRING(value), (size_t)value_length);
            }
            memcpy(out + prefix_length + value_length, (const char *)text.data + suffix_start,
                   (size_t)suffix_length);
        }
    } else {
        // The new string needs the widest class of its parts. The reference text that is dropped
        // holds only ASCII characters, so any wide character of the template survives in the
        // result and the chosen class stays the canonical one.
        Py_UCS4 maxchar = unicode_char_class(template_obj);
        if (value != nullptr) {
            Py_UCS4 value_class = unicode_char_class(value);
            maxchar = value_class > maxchar ? value_class : maxchar;
        }
        result = PyUnicode_New(total, maxchar);
        if (result != nullptr &&
            (PyUnicode_CopyCharacters(result, 0, template_obj, 0, prefix_length) < 0 ||
             (value != nullptr &&
              PyUnicode_CopyCharacters(result, prefix_length, value, 0, value_length) < 0) ||
             PyUnicode_CopyCharacters(result, prefix_length + value_length, template_obj,
                                      suffix_start, suffix_length) < 0)) {
            // Releases the partly filled string, so that a failed copy returns null with its
            // exception.
            Py_CLEAR(result);
        }
    }
    Py_XDECREF(value);
    return result;
}

// A template whose only backslash starts \1 .. \9.
static PyObject *match_expand_simple_numeric(MatchObject *self, PyObject *template_obj,
                                             Py_ssize_t slash_index, Py_ssize_t template_length,
                                             int *handled)
{
    *handled = 0;
    // A backslash as the last character has nothing after it to read, so it declines before
    // text.at() is called.
    if (!match_expand_template_supported(self, template_obj) ||
        slash_index + 1 >= template_length) {
        return nullptr;
    }
    TemplateText text = template_text(template_obj);
    Py_UCS4 digit = text.at(slash_index + 1);
    // Excludes \0, which is not a group reference in re templates, as well as \g, a doubled
    // backslash and letter escapes.
    if (digit < '1' || digit > '9') {
        return nullptr;
    }
    if (slash_index + 2 < template_length) {
        // A second digit makes the meaning depend on re's rules for two-digit groups and octal
        // escapes: \12 is declined here, while \1x is group 1 followed by "x".
        if (is_ascii_digit(text.at(slash_index + 2))) {
            return nullptr;
        }
        // Another token declines; a failed search returns with its exception set.
        if (find_backslash(template_obj, slash_index + 2, template_length) != -1) {
            return nullptr;
        }
    }
    Py_ssize_t group = (Py_ssize_t)(digit - '0');
    // A group number the pattern does not have goes to the fallback, which reports it.
    if (group >= (Py_ssize_t)self->ovec_count) {
        return nullptr;
    }
    // The token is always two characters long here, so the suffix begins at slash_index + 2.
    return match_expand_render_reference(self, template_obj, slash_index, slash_index + 2, group,
                                         handled);
}

// Finds the ">" closing a \g< reference that starts at slash_index; -1 when unterminated.
static Py_ssize_t find_reference_close(const TemplateText &text, Py_ssize_t slash_index)
{
    // The shortest complete reference, such as \g<1>, takes 5 characters. Checking that first also
    // keeps the two reads after the backslash inside the template.
    if (text.length - slash_index < 5 || text.at(slash_index + 1) != 'g' ||
        text.at(slash_index + 2) != '<') {
        return -1;
    }
    // Stops at the first ">", without judging what lies between; an empty or malformed body is
    // rejected by the two parsers that receive the range.
    for (Py_ssize_t i = slash_index + 3; i < text.length; i++) {
        if (text.at(i) == '>') {
            return i;
        }
    }
    return -1;
}

// Parses the digits of \g<digits>: 1 with the number, 0 when not a number that fits.
static int parse_group_number(const TemplateText &text, Py_ssize_t from, Py_ssize_t to,
                              Py_ssize_t *group_out)
{
    // Rejects the empty body of \g<>, which would otherwise come out as group 0.
    if (from >= to) {
        return 0;
    }
    Py_ssize_t group = 0;
    for (Py_ssize_t i = from; i < to; i++) {
        Py_UCS4 c = text.at(i);
        if (!is_ascii_digit(c)) {
            return 0;
        }
        Py_ssize_t digit = (Py_ssize_t)(c - '0');
        // True exactly when group * 10 + digit would exceed the maximum. With a 64-bit Py_ssize_t
        // and group 922337203685477580, digit 7 still fits, while digit 8 lowers the limit to
        // 922337203685477579 and is refused.
        if (group > (PY_SSIZE_T_MAX - digit) / 10) {
            return 0;
        }
        // Leading zeros are harmless, so "01" gives 1. A plain "0" gives group 0, the whole match,
        // which this form can reference although \0 cannot.
        group = group * 10 + digit;
    }
    *group_out = group;
    return 1;
}

// Resolves the name of \g<name> in text[from, to): 1 with the group, 0 to decline.
static int parse_group_name(MatchObject *self, const TemplateText &text, Py_ssize_t from,
                            Py_ssize_t to, Py_ssize_t *group_out)
{
    char name[EXPAND_MAX_NAME + 1];
    Py_ssize_t length = to - from;
    // The upper bound protects the stack buffer, which has one byte more than EXPAND_MAX_NAME for
    // the terminator. Longer names are not errors; they go to the fallback.
    if (length <= 0 || length > EXPAND_MAX_NAME) {
        return 0;
    }
    int all_digits = 1;
    for (Py_ssize_t i = 0; i < length; i++) {
        Py_UCS4 c = text.at(from + i);
        // Non-ASCII names are left to the fallback. This keeps the narrowing to char below
        // lossless, and it keeps dropped reference text ASCII, which the maxchar choice of the
        // rendering code depends on.
        if (c > 127) {
            return 0;
        }
        // Stays 1 only while each character so far is a digit; "1a" ends with 0 and is looked up
        // as a name.
        all_digits &= is_ascii_digit(c);
        name[i] = (char)c;
    }
    name[length] = '\0';
    if (all_digits) {
        return 0;  // a number the numbered form did not accept
    }
    return match_expand_resolve_ascii_name(self, name, length, group_out);
}

// A template whose only backslash starts \g<digits>.
static PyObject *match_expand_explicit_numeric(MatchObject *self, PyObject *template_obj,
                                               Py_ssize_t slash_index, Py_ssize_t template_length,
                                               int *handled)
{
    *handled = 0;
    if (!match_expand_template_supported(self, template_obj)) {
        return nullptr;
    }
    TemplateText text = template_text(template_obj);
    // find_reference_close takes its bound from the view, so the view is given the length the
    // caller searched with.
    text.length = template_length;
    Py_ssize_t close = find_reference_close(text, slash_index);
    Py_ssize_t group = 0;
    // The order matters: close must be valid before it bounds the parser or the search. Any result
    // but -1 from that search ends this path, either because another token follows or because the
    // search failed with its exception set. Since brackets end the number, \g<12> is accepted here
    // although \12 is not.
    if (close < 0 || !parse_group_number(text, slash_index + 3, close, &group) ||
        find_backslash(template_obj, close + 1, template_length) != -1 ||
        group >= (Py_ssize_t)self->ovec_count) {
        return nullptr;
    }
    return match_expand_render_reference(self, template_obj, slash_index, close + 1, group,
                                         handled);
}

// A template whose only backslash starts \g<name>.
static PyObject *match_expand_explicit_named(MatchObject *self, PyObject *template_obj,
                                             Py_ssize_t slash_index, Py_ssize_t template_length,
                                             int *handled)
{
    *handled = 0;
    if (!match_expand_template_supported(self, template_obj)) {
        return nullptr;
    }
    TemplateText text = template_text(template_obj);
    text.length = template_length;
    Py_ssize_t close = find_reference_close(text, slash_index);
    Py_ssize_t group = 0;
    // Same shape as the numbered path, with a name lookup in the middle. The group index is not
    // compared with ovec_count here, because match_expand_render_reference does that before using
    // it.
    if (close < 0 || !parse_group_name(self, text, slash_index + 3, close, &group) ||
        find_backslash(template_obj, close + 1, template_length) != -1) {
        return nullptr;
    }
    return match_expand_render_reference(self, template_obj, slash_index, close + 1, group,
                                         handled);
}

// Parses the token at a backslash: 1 with *reference filled, 0 to decline.
static int match_expand_parse_reference(MatchObject *self, PyObject *template_obj,
                                        Py_ssize_t slash_index, Py_ssize_t template_length,
                                        MatchExpandToken *reference)
{
    TemplateText text = template_text(template_obj);
    text.length = template_length;
    // A trailing backslash is no complete token; declining leaves the error to the fallback.
    if (slash_index + 1 >= template_length) {
        return 0;
    }
    Py_UCS4 c = text.at(slash_index + 1);
    // Written before the token is known to be valid, so *reference has meaning only when the
    // function returns 1.
    reference->slash_index = slash_index;
    // Both backslashes are consumed, so the next search starts after the second one. In a template
    // of two backslashes followed by 1, the 1 is therefore plain text and not a reference to group
    // 1.
    if (c == '\\') {
        reference->reference_end = slash_index + 2;
        reference->group_index = -1;
        reference->literal_backslash = 1;
        return 1;
    }
    Py_ssize_t group = 0;
    if (c >= '1' && c <= '9') {
        // As in the single-token path, two digits after the backslash decline instead of being
        // read as a one-digit reference.
        if (slash_index + 2 < template_length && is_ascii_digit(text.at(slash_index + 2))) {
            return 0;
        }
        group = (Py_ssize_t)(c - '0');
        reference->reference_end = slash_index + 2;
    } else {
        // Anything that is not a \g< reference ends here too, so a template containing an escape
        // such as \n goes to the fallback as a whole.
        Py_ssize_t close = find_reference_close(text, slash_index);
        // The number is tried first. If it fails because it is too large, the name parser refuses
        // it as well, since it takes no body made only of digits.
        if (close < 0 || (!parse_group_number(text, slash_index + 3, close, &group) &&
                          !parse_group_name(self, text, slash_index + 3, close, &group))) {
            return 0;
        }
        reference->reference_end = close + 1;
    }
    // Checked here because match_expand_multiple_tokens uses group_index directly to index
    // ovector.
    if (group >= (Py_ssize_t)self->ovec_count) {
        return 0;
    }
    reference->group_index = group;
    reference->literal_backslash = 0;
    return 1;
}

// The general native path: up to EXPAND_MAX_TOKENS tokens, measured, then filled once.
static PyObject *match_expand_multiple_tokens(MatchObject *self, PyObject *template_obj,
                                              Py_ssize_t slash_index, Py_ssize_t template_length,
                                              int *handled)
{
    *handled = 0;
    if (!match_expand_template_supported(self, template_obj)) {
        return nullptr;
    }
    MatchExpandToken references[EXPAND_MAX_TOKENS];
    // Starts as all nulls so that the cleanup at done can release each slot, whether or not a
    // value was stored there.
    PyObject *groups[EXPAND_MAX_TOKENS] = {};
    // Zero is also the right offset for values fetched as separate objects, because they are
    // copied from their own start.
    Py_ssize_t group_offsets[EXPAND_MAX_TOKENS] = {};
    Py_ssize_t group_lengths[EXPAND_MAX_TOKENS] = {};
    int count = 0;
    Py_ssize_t at = slash_index;
    for (;;) {
        // The returns inside this loop can skip the cleanup, since no group value has been fetched
        // yet.
        if (!match_expand_parse_reference(self, template_obj, at, template_length,
                                          &references[count])) {
            return nullptr;
        }
        Py_ssize_t next = find_backslash(template_obj, references[count].reference_end,
                                         template_length);
        count++;
        if (next == -2) {
            return nullptr;
        }
        if (next == -1) {
            break;
        }
        // Checked only when another backslash was found, so exactly EXPAND_MAX_TOKENS tokens are
        // served and one more declines before references[count] would run past the array.
        if (count == EXPAND_MAX_TOKENS) {
            return nullptr;
        }
        at = next;
    }
    // A lone reference was already served or declined by the single-token paths.
    if (count == 1 && !references[0].literal_backslash) {
        return nullptr;
    }

    TemplateText text = template_text(template_obj);
    text.length = template_length;
    // Byte offsets are character indices for byte and pure-ASCII subjects: copy straight
    // from the subject. Other str subjects need each value decoded once, and a buffer read
    // as it is now (the package's Matches) each value cut from it.
    int direct = (self->subject_is_bytes && !match_reads_live_buffer(self)) ||
                 (!self->subject_is_bytes && PyUnicode_IS_ASCII(self->subject));
    // Bytes results have no character class. For str it starts at the template's own class, at
    // least 127, which already covers a pure-ASCII subject.
    Py_UCS4 maxchar = text.is_bytes ? 0 : unicode_char_class(template_obj);
    Py_ssize_t total = 0;
    Py_ssize_t previous_end = 0;
    PyObject *result = nullptr;
    // First pass: adds up the literal text before each token and the token's own output. For \1-\2
    // with groups "ab" and "c" the sum is 0 + 2, then 1 + 1, then an empty tail, giving 4 for
    // "ab-c".
    for (int i = 0; i < count; i++) {
        const MatchExpandToken &token = references[i];
        if (match_expand_checked_add(&total, token.slash_index - previous_end) < 0) {
            goto done;
        }
        previous_end = token.reference_end;
        if (token.literal_backslash) {
            if (match_expand_checked_add(&total, 1) < 0) {
                goto done;
            }
            continue;
        }
        // Each group owns two neighbouring entries of ovector, its start and end as byte offsets
        // into the subject.
        Py_ssize_t start = self->ovector[2 * token.group_index];
        Py_ssize_t end = self->ovector[2 * token.group_index + 1];
        if (start < 0 || end < 0) {
            continue;  // an unset group renders as nothing
        }
        // Stops before a bad range can become a length or a copy. *handled is still 0, but the
        // exception that is set makes match_expand_native return.
        if (end < start || end > self->utf8_length) {
            PyErr_SetString(PyExc_RuntimeError, "invalid capture offsets");
            goto done;
        }
        if (direct) {
            group_offsets[i] = start;
            group_lengths[i] = end - start;
        } else {
            // The reference is kept in groups[i] until done, so the fill pass copies the same
            // object that was measured here.
            groups[i] = match_get_group_value(self, token.group_index);
            if (groups[i] == nullptr) {
                goto done;
            }
            // Counts characters for str and bytes for bytes, the same unit as total, which the
            // byte offsets in ovector would not give for a non-ASCII subject.
            group_lengths[i] = PyObject_Size(groups[i]);
            if (group_lengths[i] < 0) {
                goto done;
            }
            if (!text.is_bytes) {
                Py_UCS4 value_class = unicode_char_class(groups[i]);
                maxchar = value_class > maxchar ? value_class : maxchar;
            }
        }
        if (match_expand_checked_add(&total, group_lengths[i]) < 0) {
            goto done;
        }
    }
    // Adds the literal text after the last token, which the loop does not reach.
    if (match_expand_checked_add(&total, template_length - previous_end) < 0) {
        goto done;
    }

    *handled = 1;
    if (text.is_bytes) {
        result = PyBytes_FromStringAndSize(nullptr, total);
        if (result == nullptr) {
            goto done;
        }
        char *out = PyBytes_AS_STRING(result);
        const char *source = (const char *)text.data;
        // Second pass: it must visit the same pieces in the same order as the measuring pass,
        // because the writes have no bounds check of their own and rely on total.
        previous_end = 0;
        for (int i = 0; i < count; i++) {
            const MatchExpandToken &token = references[i];
            Py_ssize_t literal = token.slash_index - previous_end;
            memcpy(out, source + previous_end, (size_t)literal);
            out += literal;
            // A doubled backslash contributes one byte, matching the 1 added while measuring.
            if (token.literal_backslash) {
                *out++ = '\\';
            } else if (group_lengths[i] > 0) {
                // In direct mode the slot in groups is null and the bytes come from the subject;
                // otherwise they come from the value held since the measuring pass.
                const char *value = direct ? self->utf8_data + group_offsets[i]
                                           : PyBytes_AS_STRING(groups[i]);
                memcpy(out, value, (size_t)group_lengths[i]);
                out += group_lengths[i];
            }
            previous_end = token.reference_end;
        }
        memcpy(out, source + previous_end, (size_t)(template_length - previous_end));
    } else {
        result = PyUnicode_New(total, maxchar);
        if (result == nullptr) {
            goto done;
        }
        // `out` is a character index into the result here, not a pointer as in the bytes branch.
        Py_ssize_t out = 0;
        previous_end = 0;
        for (int i = 0; i < count; i++) {
            const MatchExpandToken &token = references[i];
            Py_ssize_t literal = token.slash_index - previous_end;
            if (PyUnicode_CopyCharacters(result, out, template_obj, previous_end, literal) < 0) {
                // A half-filled string must not reach the caller, so it is released and result
                // becomes null before the cleanup.
                Py_CLEAR(result);
                goto done;
            }
            out += literal;
            if (token.literal_backslash) {
                if (PyUnicode_WriteChar(result, out, '\\') < 0) {
                    Py_CLEAR(result);
                    goto done;
                }
                out += 1;
            } else if (group_lengths[i] > 0) {
                // In direct mode the subject is pure ASCII, so the byte offset saved in
                // group_offsets is also its character index. A decoded value is read from offset
                // 0.
                PyObject *source = direct ? self->subject : groups[i];
                if (PyUnicode_CopyCharacters(result, out, source, group_offsets[i],
                                             group_lengths[i]) < 0) {
                    Py_CLEAR(result);
                    goto done;
                }
                out += group_lengths[i];
            }
            previous_end = token.reference_end;
        }
        if (PyUnicode_CopyCharacters(result, out, template_obj, previous_end,
                                     template_length - previous_end) < 0) {
            Py_CLEAR(result);
        }
    }
done:
    // Reached on success and on failure alike. Slots of literal, unset or directly copied tokens
    // are still null, which Py_XDECREF accepts.
    for (int i = 0; i < count; i++) {
        Py_XDECREF(groups[i]);
    }
    return result;
}

// Hands the template to the package's Python implementation of re's template rules.
static PyObject *match_expand_fallback(PyObject *self, PyObject *template_obj)
{
    // An import of a module that is already loaded is served from sys.modules, so repeated calls
    // do not run it again.
    PyObject *module = PyImport_ImportModule("quazel.re_compat");
    if (module == nullptr) {
        return nullptr;
    }
    PyObject *function = PyObject_GetAttrString(module, "expand_match_template");
    Py_DECREF(module);
    if (function == nullptr) {
        return nullptr;
    }
    // The match is passed along with the template, so the Python function can read the groups
    // itself. Its result or exception is returned unchanged.
    PyObject *args[] = {self, template_obj};
    PyObject *result = PyObject_Vectorcall(function, args, 2, nullptr);
    Py_DECREF(function);
    return result;
}

// The contract shared by the paths: a non-null return is the result; null with *handled 0 and no
// exception means declined; null with an exception set is a failure.
typedef PyObject *(*match_expand_path)(MatchObject *, PyObject *, Py_ssize_t, Py_ssize_t, int *);

// The order matters for the last entry: match_expand_multiple_tokens refuses a lone group
// reference because the three paths before it have already looked at it. A lone doubled backslash
// is still its job.
static const match_expand_path match_expand_paths[] = {
    match_expand_simple_numeric,
    match_expand_explicit_numeric,
    match_expand_explicit_named,
    match_expand_multiple_tokens,
};

// Tries the native paths in order; *declined is set when all of them declined.
static PyObject *match_expand_native(MatchObject *self, PyObject *template_obj,
                                     Py_ssize_t slash_index, Py_ssize_t template_length,
                                     int *declined)
{
    *declined = 0;
    for (match_expand_path path : match_expand_paths) {
        int handled = 0;
        PyObject *result = path(self, template_obj, slash_index, template_length, &handled);
        // The exception check catches failures that occur before a path sets *handled, such as a
        // failed search or group lookup. Without it the next path would run with an exception
        // pending.
        if (result != nullptr || handled || PyErr_Occurred()) {
            return result;
        }
    }
    *declined = 1;
    return nullptr;
}

// Sorts templates by subject type and by whether they hold a backslash. Without one the template
// is its own expansion; with one, exact str or bytes templates try the native paths and the rest
// go to the fallback.
PyObject *Match_expand(PyObject *op, PyObject *template_obj)
{
    MatchObject *self = (MatchObject *)op;
    int declined = 0;
    if (!self->subject_is_bytes) {
        // A template of the wrong type for a str subject is left to the Python code to accept or
        // reject.
        if (!PyUnicode_Check(template_obj)) {
            return match_expand_fallback(op, template_obj);
        }
        Py_ssize_t length = PyUnicode_GET_LENGTH(template_obj);
        Py_ssize_t slash = PyUnicode_FindChar(template_obj, '\\', 0, length, 1);
        if (slash == -2) {
            // The failed search is not reported; its exception is cleared so that the fallback can
            // start without one pending and decide the outcome.
            PyErr_Clear();
            return match_expand_fallback(op, template_obj);
        }
        if (slash == -1) {
            // Returns a new reference to an exact str, while an instance of a subclass is
            // converted to a plain str.
            return PyUnicode_FromObject(template_obj);
        }
        // Comes after the no-backslash case, so subclasses reach the fallback only when there is
        // something to expand.
        if (!PyUnicode_CheckExact(template_obj)) {
            return match_expand_fallback(op, template_obj);
        }
        PyObject *result = match_expand_native(self, template_obj, slash, length, &declined);
        // A null result is returned here too: it means a native path failed and its exception
        // should reach the caller.
        if (!declined) {
            return result;
        }
        PyErr_Clear();
        return match_expand_fallback(op, template_obj);
    }
    if (PyByteArray_Check(template_obj)) {
        // A bytearray can change later, so the result must be a separate bytes object; the same
        // copy is then used for the backslash search.
        PyObject *copy = PyBytes_FromStringAndSize(PyByteArray_AS_STRING(template_obj),
                                                   PyByteArray_GET_SIZE(template_obj));
        if (copy == nullptr) {
            return nullptr;
        }
        if (memchr(PyBytes_AS_STRING(copy), '\\', (size_t)PyBytes_GET_SIZE(copy)) == nullptr) {
            return copy;
        }
        // The copy is dropped and the fallback receives the caller's original bytearray.
        Py_DECREF(copy);
        return match_expand_fallback(op, template_obj);
    }
    if (PyBytes_Check(template_obj)) {
        Py_ssize_t length = PyBytes_GET_SIZE(template_obj);
        const char *data = PyBytes_AS_STRING(template_obj);
        const char *slash = (const char *)memchr(data, '\\', (size_t)length);
        if (slash == nullptr) {
            // Keeps the result an exact bytes object: an exact template gets a new reference, a
            // subclass instance is copied into plain bytes.
            return PyBytes_FromObject(template_obj);
        }
        if (!PyBytes_CheckExact(template_obj)) {
            return match_expand_fallback(op, template_obj);
        }
        // The paths work with indices, so the pointer memchr returned is turned into an offset
        // from the start of the template.
        PyObject *result = match_expand_native(self, template_obj, slash - data, length, &declined);
        if (!declined) {
            return result;
        }
        return match_expand_fallback(op, template_obj);
    }
    // Reached for a byte subject when the template is neither bytes nor bytearray, for example a
    // str.
    return match_expand_fallback(op, template_obj);
}
