/* PCRE2's JIT called straight from C: the limit the benchmark report measures quazel against.
 *
 * Built by bench/report.py with the system compiler against pkg-config's libpcre2-8 and loaded
 * through ctypes, so it runs on the same data in the same process as the Python engines.
 * ctypes releases the GIL around each call, so the thread rows scale as far as PCRE2 does.
 * Every call that scans allocates its own match data: handles are safe to share across threads.
 */
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
    pcre2_code *code;
    int utf;
} limit_pattern;

/* Compiles and JIT-compiles a pattern; NULL when PCRE2 rejects it or the JIT is unavailable. */
limit_pattern *limit_compile(const char *pattern, size_t length, uint32_t options) {
    int error;
    PCRE2_SIZE offset;
    pcre2_code *code = pcre2_compile((PCRE2_SPTR)pattern, length, options, &error, &offset, NULL);
    if (code == NULL)
        return NULL;
    if (pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) != 0) {
        pcre2_code_free(code);
        return NULL;
    }
    limit_pattern *p = malloc(sizeof *p);
    if (p == NULL) {
        pcre2_code_free(code);
        return NULL;
    }
    p->code = code;
    p->utf = (options & PCRE2_UTF) != 0;
    return p;
}

void limit_free(limit_pattern *p) {
    if (p != NULL) {
        pcre2_code_free(p->code);
        free(p);
    }
}

/* Compiles (and JIT-compiles) `count` NUL-separated patterns one after another and frees each:
 * the cost of compiling distinct patterns without any cache. Returns how many compiled. */
long limit_compile_many(const char *patterns, long count, uint32_t options) {
    long ok = 0;
    const char *cursor = patterns;
    for (long i = 0; i < count; i++) {
        size_t length = strlen(cursor);
        limit_pattern *p = limit_compile(cursor, length, options);
        if (p != NULL) {
            ok++;
            limit_free(p);
        }
        cursor += length + 1;
    }
    return ok;
}

/* Compiles `count` NUL-separated patterns and keeps them (for the memory rows); never freed. */
long limit_keep_many(const char *patterns, long count, uint32_t options) {
    long ok = 0;
    const char *cursor = patterns;
    for (long i = 0; i < count; i++) {
        size_t length = strlen(cursor);
        if (limit_compile(cursor, length, options) != NULL)
            ok++;
        cursor += length + 1;
    }
    return ok;
}

/* Counts the non-overlapping matches over the subject, stepping past empty matches the way
 * Python's findall does (one character on, a whole UTF-8 sequence under UTF). */
long limit_count(const limit_pattern *p, const char *subject, size_t length) {
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(p->code, NULL);
    if (md == NULL)
        return -1;
    const PCRE2_SPTR s = (PCRE2_SPTR)subject;
    PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
    size_t start = 0;
    long count = 0;
    uint32_t flags = 0;
    while (start <= length) {
        int rc = pcre2_jit_match(p->code, s, length, start, flags, md, NULL);
        if (rc == PCRE2_ERROR_NOMATCH) {
            if (flags == 0)
                break;
            /* An empty match was refused here: move one character on and retry normally. */
            flags = 0;
            if (start >= length)
                break;
            start++;
            if (p->utf)
                while (start < length && (s[start] & 0xC0) == 0x80)
                    start++;
            continue;
        }
        if (rc < 0) {
            count = -1;
            break;
        }
        count++;
        start = ov[1];
        flags = ov[0] == ov[1] ? PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED : 0;
    }
    pcre2_match_data_free(md);
    return count;
}

/* Runs `loops` single match attempts (search, or anchored for match and fullmatch) on a short
 * subject; returns the number that matched, so the per-call rows can check hit and miss. */
long limit_match_loop(const limit_pattern *p, const char *subject, size_t length,
                      uint32_t options, long loops) {
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(p->code, NULL);
    if (md == NULL)
        return -1;
    long hits = 0;
    for (long i = 0; i < loops; i++)
        if (pcre2_jit_match(p->code, (PCRE2_SPTR)subject, length, 0, options, md, NULL) >= 0)
            hits++;
    pcre2_match_data_free(md);
    return hits;
}

/* Replaces every match with `replacement` (PCRE2's $ syntax) into out; returns the output
 * length, or the negated length needed when out_size is too small, or PCRE2's error below
 * -2^40. */
long long limit_substitute(const limit_pattern *p, const char *subject, size_t length,
                           const char *replacement, size_t replacement_length, char *out,
                           size_t out_size) {
    PCRE2_SIZE out_length = out_size;
    int rc = pcre2_substitute(p->code, (PCRE2_SPTR)subject, length, 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, NULL,
                              NULL, (PCRE2_SPTR)replacement, replacement_length,
                              (PCRE2_UCHAR *)out, &out_length);
    if (rc == PCRE2_ERROR_NOMEMORY)
        return -(long long)out_length;
    if (rc < 0)
        return (long long)rc - (1LL << 40);
    return (long long)out_length;
}
