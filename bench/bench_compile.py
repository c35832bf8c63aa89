"""Compile cost of the quazel package against re, and match cost of translated classes.

Compiles (caches bypassed) of patterns whose exact spellings used to be costly (caseless \\S,
[^\\S\\n], [\\s\\S]), matching with large classes of non-ASCII literals, compiling 600
distinct everyday patterns, split into the translation alone, PCRE2's compile (native
module) and building the package's Pattern, and patterns whose repeated groups PCRE2 would
copy past its size limit (compiled with one shared copy per group: compile and search, and
the shared spelling against the copied one where both fit). Prints median times and the
ratio to re (below 1 means faster than re).

    python bench/bench_compile.py [--repeat 7]
"""
import argparse
import random
import re

import quazel
import quazel_ext_c as ext
from common import fmt, time_call
from quazel import _pattern, _translate

re_compile = re._compiler.compile


def uncached(compile_function, patterns, flags=0):
    def run():
        for pattern in patterns:
            compile_function(pattern, flags)
        ext.clear_pattern_cache()
    return run


def row(label, quazel_time, re_time, per=1):
    print(f"{label:<46} quazel {fmt(quazel_time / per)}  re {fmt(re_time / per)}  "
          f"({quazel_time / re_time:5.2f}x)")


def distinct_patterns(count):
    templates = [
        r"^(\w+)\s*=\s*(\d+)$%d", r"(?i)\bfoo%d\b", r"[a-z_][a-z0-9_]*%d", r"(\d{4})-(\d\d)-%d",
        r"\s+#%d.*$", r"(?P<key>[^:]+):\s*(?P<value>.*)%d", r"<([a-z]+)[^>]*>%d", r"\$\{%d\}",
        r"(?:ab|cd|ef)+%d", r"[^\S\n]+%d", r"\\.|[^\\\"]%d", r"(?x) a \s b # c%d",
        r"(?i)\b(if|in|with)\b%d", r"(\w)\1-%d", r"a{,3}%d", r"(?s:.)%d",
    ]
    return [templates[i % len(templates)] % i for i in range(count)]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()
    repeat = args.repeat
    quazel_compile = _pattern._compile

    print("compile, caches bypassed")
    for pattern, flags in [(r"\S+", re.I), (r"[^\S\n]+", re.I), (r"[\s\S]*?", re.I),
                           (r"\w+\s*(\d+)", 0), (r"(?i)\w+\s*(\d+)", 0)]:
        row(f"{pattern!r} flags={flags}", time_call(uncached(quazel_compile, [pattern], flags),
                                                    repeat),
            time_call(uncached(re_compile, [pattern], flags), repeat))

    rng = random.Random(1)
    contiguous = list(range(0x4E00, 0x4E00 + 2000))
    scattered = list(range(0x4E00, 0x4E00 + 4000, 2))
    identifier = [c for c in range(0x80, 0x10000) if chr(c).isidentifier()]
    print("\nlarge classes: match() over 4,000 characters of the class")
    for label, members in [("2,000 contiguous literals", contiguous),
                           ("2,000 literals, every other code point", scattered),
                           ("identifier letters (383 ranges)", identifier)]:
        pattern = "[" + "".join(map(chr, members)) + "]+"
        text = "".join(chr(rng.choice(members)) for _ in range(4000))
        q, r = quazel.compile(pattern), re.compile(pattern)
        row(label + " (match)", time_call(lambda: q.match(text), repeat),
            time_call(lambda: r.match(text), repeat))
        row(label + " (compile)", time_call(uncached(quazel_compile, [pattern]), repeat),
            time_call(uncached(re_compile, [pattern]), repeat))

    shared_repeats(repeat, quazel_compile)

    patterns = distinct_patterns(600)
    n = len(patterns)
    translations = [_translate.translate(p, 0) for p in patterns]
    natives = [ext.compile(t.pattern, t.options) for t in translations]
    re_time = time_call(uncached(re_compile, patterns), repeat, 0.2)
    print(f"\n{n} distinct patterns, per pattern")
    row("whole compile (translate + PCRE2 + Pattern)",
        time_call(uncached(quazel_compile, patterns), repeat, 0.2), re_time, n)
    row("  translation alone", time_call(lambda: [_translate.translate(p, 0) for p in patterns],
                                         repeat, 0.2), re_time, n)
    row("  PCRE2 compile and JIT (native module)",
        time_call(uncached(lambda t, _: ext.compile(t.pattern, t.options), translations),
                  repeat, 0.2), re_time, n)
    new = _pattern._new
    Pattern = _pattern.Pattern
    row("  building the package's Pattern",
        time_call(lambda: [new(Pattern, native, p, t.flags, t.options, None, None)
                           for native, p, t in zip(natives, patterns, translations)],
                  repeat, 0.2), re_time, n)


def shared_repeats(repeat, quazel_compile):
    label = r"\[(?:[^\\\[\]\s]|\\.){1,500}\]|\[(?:[^\\\[\]]|\\.){0,999}\]"
    spread = "[" + "".join(chr(c) for c in range(0x100, 0x700, 2)) + "]"
    identifiers = r"(?:@?%s%s*\s+){1,32}?\(" % (spread, spread)
    text = open(__file__, encoding="utf-8").read() * 4
    print("\ngroup repeats too large for PCRE2 when copied (one shared copy), on %d chars"
          % len(text))
    for name, pattern, subject in [
            ("link label [...]{1,500}|[...]{0,999}", label, text + "[a\\]b c] x"),
            ("run of identifiers {1,32}? (wide classes)", identifiers,
             text + "\u0100\u0102 \u0104 ("),
    ]:
        q, r = quazel.compile(pattern), re.compile(pattern)
        row(name + " (compile)", time_call(uncached(quazel_compile, [pattern]), repeat),
            time_call(uncached(re_compile, [pattern]), repeat))
        row(name + " (findall)", time_call(lambda: q.findall(subject), repeat),
            time_call(lambda: r.findall(subject), repeat))
    small = r"\[(?:[^\\\[\]\s]|\\.){1,200}\]"
    subject = text + "[%s]" % ("ab\\]" * 60)
    plain = _translate.translate(small, 0)
    copied = ext.compile(plain.pattern, plain.options)
    shared_translation = _translate.translate(small, 0, False, True)
    shared = ext._compile_with_limits(shared_translation.pattern, shared_translation.options,
                                      None, None,
                                      hidden_groups=shared_translation.hidden_groups)
    r = re.compile(small)
    row("{1,200} copied, as compiled when it fits", time_call(lambda: copied.findall(subject),
                                                            repeat),
        time_call(lambda: r.findall(subject), repeat))
    row("{1,200} shared (findall)", time_call(lambda: shared.findall(subject), repeat),
        time_call(lambda: r.findall(subject), repeat))


if __name__ == "__main__":
    main()
