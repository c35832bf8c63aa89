"""Tables and helpers shared by the scan tests (finditer, findall)."""
import quazel_ext_c as q

UTF = q.PCRE2_UTF | q.PCRE2_UCP
BULK_TYPE_ERROR = "subject must be str, bytes, or a bytes-like buffer object (e.g. mmap.mmap)"

# Patterns whose meaning is the same in re and in PCRE2 (UTF+UCP for str, plain for bytes).
PATTERNS = [
    "", "a*", "a|", "x*", "a??", "a{0,2}", "ab|a", "a|ab", "(a)|(b)", "(a)(b)?", "(?:a|b)+",
    "(a*)(b*)", "(?P<x>a)|(?P<y>b)", r"\b", r"\b\w", r"\w+", r"\W", r"\s*", r"\d+", ".", ".*",
    "^", "$", "^a", "a$", "(?<=a)b", "(?<=é)a", "a(?=é)", "é*", "(é)(x)?", "[é-ü]+", "😀|",
    "(?:)", "b*?",
]
STR_SUBJECTS = [
    "", "a", "abc", "baaa", "ab ab\nba", "aab\n", " é a", "éaé", "xéaébé", "日本語 text éé",
    "😀a😀b", "a😀\n😀", "ééé aé bé", "12 ab 345",
]
BYTES_SUBJECTS = [s.encode() for s in STR_SUBJECTS] + [b"\xe9a\xff", b"a\x80\x80b\n", b"\xff"]
POSITIONS = [0, 1, 2, -3, 100]
PAD = "-" * 270000  # past the subject size above which scans release the interpreter lock
END_POSITIONS = [-1, 0, 1, 3, 100]


def qcompile(pattern, jit=True, flags=None):
    if flags is None:
        flags = UTF if isinstance(pattern, str) else 0
    return q.compile(pattern, flags, jit=jit)


def re_endpos(subject, endpos):
    # Here a negative endpos means "to the end"; re would clamp it to 0.
    return len(subject) if endpos < 0 else endpos


def expected(rx, subject, pos, endpos):
    return [(m.span(), m.groups()) for m in rx.finditer(subject, pos, re_endpos(subject, endpos))]


def found(p, subject, pos, endpos):
    return [(m.span(), m.groups()) for m in p.finditer(subject, pos, endpos)]


def byte_span(text, span):
    return tuple(len(text[:i].encode()) for i in span)


def catastrophic_pattern(jit):
    # Fast on "ab"; exceeds the match limit on the long run of a's without a b.
    return q.compile(r"(*LIMIT_MATCH=5000)(?:a+)+[bd]|ab", UTF, jit=jit)
