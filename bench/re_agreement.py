"""Agreement of quazel with re on CPython's own re test table (test/re_tests.py).

Every row (pattern, subject, outcome[, repl, expected]) is run through re and quazel side by
side, as test_re.py's test_re_tests runs it, plus the same variants it tries: the bytes
pattern, the search limited to the match's extent, IGNORECASE and UNICODE. Each check falls
in one class:

    agree      both compile and give the same results, or both refuse the pattern
    refused    quazel raises quazel.error where re compiles (syntax PCRE2 cannot express)
    extension  re raises where quazel compiles (PCRE2-only syntax)
    DIFFER     both compile and the results differ: a silent wrong answer

Results compared: search, match and fullmatch (span, groups, groupdict, lastindex,
lastgroup, every group's span), findall, finditer spans, split, sub with a template, and
the row's own repl expression.

    python bench/re_agreement.py [-v] [--test-re]

--test-re also evaluates every expression of test_re.py that calls re with constant
arguments (re.f(...), and chains such as re.compile(...).search(...).span()) with re and
with quazel in its place, and classifies the results the same way.
"""
import argparse
import collections
import importlib.util
import os
import re
import sysconfig
import warnings

import quazel

TEST_DIR = os.path.join(sysconfig.get_paths()["stdlib"], "test")


def load_table():
    module_spec = importlib.util.spec_from_file_location("re_tests", os.path.join(TEST_DIR,
                                                                           "re_tests.py"))
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def match_view(m):
    if m is None:
        return None
    n = len(m.groups())
    return (m.span(), m.group(), m.groups(), m.groupdict(), m.lastindex, m.lastgroup,
            [m.span(i) for i in range(n + 1)], m.pos, m.endpos)


def repl_value(m, repl):
    # The row's expression, evaluated as test_re_tests does.
    vardict = {"found": m.group(0), "groups": m.group(), "flags": m.re.flags}
    for i in range(1, 100):
        try:
            gi = m.group(i)
            vardict["g%d" % i] = "None" if gi is None else gi
        except IndexError:
            vardict["g%d" % i] = "Error"
    for name in m.re.groupindex:
        gi = m.group(name)
        vardict[name] = "None" if gi is None else gi
    return eval(repl, vardict)


def guarded(fn):
    try:
        return ("ok", fn())
    except Exception as exc:  # noqa: BLE001 - the exception type is the result
        return ("raise", type(exc).__name__)


def observe(compiled, subject, repl, rng):
    """Everything compared for one compiled pattern and subject."""
    out = {}
    if rng is not None:
        out["search"] = guarded(lambda: match_view(compiled.search(subject, *rng)))
        return out
    out["search"] = guarded(lambda: match_view(compiled.search(subject)))
    out["match"] = guarded(lambda: match_view(compiled.match(subject)))
    out["fullmatch"] = guarded(lambda: match_view(compiled.fullmatch(subject)))
    out["findall"] = guarded(lambda: compiled.findall(subject))
    out["finditer"] = guarded(lambda: [m.span() for m in compiled.finditer(subject)])
    out["split"] = guarded(lambda: compiled.split(subject))
    template = "<\\g<0>>" if isinstance(subject, str) else b"<\\g<0>>"
    out["sub"] = guarded(lambda: compiled.subn(template, subject))
    if repl is not None:
        out["repl"] = guarded(lambda: repl_value(compiled.search(subject), repl))
    out["flags"] = ("ok", int(compiled.flags))
    out["groups"] = ("ok", (compiled.groups, dict(compiled.groupindex)))
    return out


def compile_with(module, pattern, flags):
    try:
        return module.compile(pattern, flags), None
    except module.error as exc:
        return None, exc
    except Exception as exc:  # noqa: BLE001
        return None, exc


def check(pattern, subject, flags=0, repl=None, rng=None):
    """Returns (class, detail) for one check."""
    r_obj, r_exc = compile_with(re, pattern, flags)
    q_obj, q_exc = compile_with(quazel, pattern, flags)
    if r_obj is None and q_obj is None:
        if type(r_exc) is not type(q_exc) and not isinstance(q_exc, re.error):
            return "DIFFER", f"re raises {r_exc!r}, quazel raises {q_exc!r}"
        if (getattr(r_exc, "msg", str(r_exc)), getattr(r_exc, "pos", None)) != \
                (getattr(q_exc, "msg", str(q_exc)), getattr(q_exc, "pos", None)):
            return "agree", f"other message: re {r_exc} / quazel {q_exc}"
        return "agree", None
    if r_obj is None:
        return "extension", f"re: {r_exc}"
    if q_obj is None:
        if isinstance(q_exc, re.error):
            return "refused", f"quazel: {q_exc}"
        return "DIFFER", f"quazel compile raises {q_exc!r}"
    expected = observe(r_obj, subject, repl, rng)
    got = observe(q_obj, subject, repl, rng)
    diffs = [f"{key}: re {expected[key][1]!r} quazel {got[key][1]!r}"
             for key in expected if expected[key] != got[key]]
    if diffs:
        return "DIFFER", "; ".join(diffs)
    return "agree", None


def run_table(table, verbose):
    rows = collections.Counter()
    variants = collections.Counter()
    details = collections.defaultdict(list)
    seen = set()
    for t in table.tests:
        pattern, subject, outcome = t[:3]
        repl = t[3] if len(t) == 5 else None
        if outcome == table.SYNTAX_ERROR:
            repl = None
        key = (pattern, subject, repl)
        if key in seen:
            continue
        seen.add(key)
        kind, detail = check(pattern, subject, 0, repl)
        rows[kind] += 1
        if detail:
            details["wording" if kind == "agree" else kind].append((pattern, subject, "", detail))
        if outcome == table.SYNTAX_ERROR:
            continue
        extra = [("IGNORECASE", pattern, subject, re.IGNORECASE, None),
                 ("UNICODE", pattern, subject, re.UNICODE, None)]
        try:
            extra.append(("bytes", pattern.encode("ascii"), subject.encode("ascii"), 0, None))
        except UnicodeEncodeError:
            pass
        m = re.search(pattern, subject)
        if m is not None and pattern[:2] != r"\B" and pattern[-2:] != r"\B":
            extra.append(("range", pattern, subject, 0, (m.start(), m.end() + 1)))
        for label, pat, subj, flags, rng in extra:
            kind, detail = check(pat, subj, flags, None, rng)
            variants[kind] += 1
            if detail and kind != "agree":
                details[kind].append((pat, subj, label, detail))
    return rows, variants, details


def share(counter, details=None):
    shared = counter["agree"] + counter["DIFFER"]
    total = sum(counter.values())
    pct = 100.0 * counter["agree"] / shared if shared else 100.0
    cells = ", ".join(f"{k} {counter[k]}" for k in ("agree", "refused", "extension", "DIFFER"))
    text = f"{total} checks: {cells}; agreement where PCRE2 shares the syntax {pct:.1f}%"
    if details is not None:
        text += f"; errors worded otherwise than re's: {len(details)}"
    return text


_SAMPLE_NAMES = frozenset(("re", "chr", "ord", "bytes", "bytearray", "memoryview", "str", "len",
                           "list", "tuple", "range", "int"))
_RE_FUNCTIONS = frozenset(("compile", "search", "match", "fullmatch", "findall", "finditer",
                           "split", "sub", "subn", "escape", "purge"))


def test_re_expressions():
    """Expressions of test_re.py that call re with constant arguments: re.f(...) and
    chains on their results such as re.compile(...).search(...).span()."""
    import ast
    path = os.path.join(TEST_DIR, "test_re.py")
    source = open(path, encoding="utf-8").read()
    tree = ast.parse(source)
    parents = {}
    for node in ast.walk(tree):
        for child in ast.iter_child_nodes(node):
            parents[child] = node

    def rooted_in_re(node):
        while isinstance(node, (ast.Call, ast.Attribute, ast.Subscript)):
            inner = node.func if isinstance(node, ast.Call) else node.value
            if (isinstance(node, ast.Call) and isinstance(inner, ast.Attribute)
                    and isinstance(inner.value, ast.Name) and inner.value.id == "re"):
                return inner.attr in _RE_FUNCTIONS
            node = inner
        return False

    found = []
    seen = set()
    for node in ast.walk(tree):
        if not isinstance(node, ast.Call) or not rooted_in_re(node):
            continue
        top = node
        while isinstance(parents.get(top), (ast.Attribute, ast.Call, ast.Subscript)) and \
                getattr(parents[top], "func", getattr(parents[top], "value", None)) is top:
            top = parents[top]
        if any(isinstance(n, ast.Name) and n.id not in _SAMPLE_NAMES for n in ast.walk(top)):
            continue
        if any(isinstance(n, (ast.Lambda, ast.NamedExpr, ast.Starred)) for n in ast.walk(top)):
            continue
        text = ast.get_source_segment(source, top)
        if text and text not in seen:
            seen.add(text)
            found.append(text)
    return found


def normalize(value):
    if isinstance(value, (re.Match, quazel.Match)):
        return ("Match",) + match_view(value)[:-2]
    if isinstance(value, (re.Pattern, quazel.Pattern)):
        return ("Pattern", value.pattern, int(value.flags), value.groups, dict(value.groupindex))
    if isinstance(value, (list, tuple)):
        return type(value).__name__, [normalize(v) for v in value]
    if hasattr(value, "__next__"):
        return "iterator", [normalize(v) for v in value]
    return value


def evaluate(text, module):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return ("ok", normalize(eval(text, {"re": module, "__builtins__": __builtins__})))
    except re.error:
        return ("raise", "error")
    except Exception as exc:  # noqa: BLE001 - the exception type is the result
        return ("raise", type(exc).__name__)


def run_test_re(verbose):
    counts = collections.Counter()
    details = collections.defaultdict(list)
    for text in test_re_expressions():
        expected = evaluate(text, re)
        got = evaluate(text, quazel)
        if expected == got:
            kind = "agree"
        elif got == ("raise", "error") and expected[0] == "ok":
            kind = "refused"
        elif expected == ("raise", "error") and got[0] == "ok":
            kind = "extension"
        else:
            kind = "DIFFER"
        counts[kind] += 1
        if kind != "agree":
            details[kind].append(f"  {text[:120]}: re {expected!r:.80} quazel {got!r:.80}")
    print("\ntest_re.py expressions:       " + share(counts))
    for kind in ["DIFFER"] + (["refused", "extension"] if verbose else []):
        if details[kind]:
            print(f"\n{kind}:")
            print("\n".join(details[kind]))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("-v", "--verbose", action="store_true", help="list refused and extensions")
    ap.add_argument("--test-re", action="store_true",
                    help="also compare the expressions of test_re.py")
    args = ap.parse_args()
    table = load_table()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        rows, variants, details = run_table(table, args.verbose)
    print("re_tests.py rows (flags 0):   " + share(rows, details["wording"]))
    print("variants (bytes, range, I, U): " + share(variants))
    classes = ["DIFFER"] + (["refused", "extension", "wording"] if args.verbose else [])
    for kind in classes:
        if details[kind]:
            print(f"\n{kind}:")
            for pat, subj, label, detail in details[kind]:
                tag = f" [{label}]" if label else ""
                print(f"  {pat!r} on {subj!r}{tag}: {detail[:300]}")
    if args.test_re:
        run_test_re(args.verbose)


if __name__ == "__main__":
    main()
