"""A short tour: compiles a few patterns and prints what the native module reports."""

from __future__ import annotations

import quazel_ext_c as ext


def main() -> int:
    print(f"quazel {ext.__version__} on PCRE2 {ext.get_library_version()}"
          f" ({ext.PCRE2_CODE_UNIT_WIDTH}-bit code units)")
    print(f"allocator:                  {ext.get_allocator()}")
    print(f"JIT by default:             {ext.configure()}")
    print(f"JIT anchoring workaround:   {ext._jit_anchor_fixup_needed()}")
    print(f"JIT start-optimize broken:  {ext._jit_start_optimize_broken()}")
    print(f"ASCII vector mode:          {ext._cpu_ascii_vector_mode()}")
    print(f"cache strategy:             {ext.get_cache_strategy()}")
    for source, flags in ((r"(?<year>\d{4})-(?<month>\d\d)", 0),
                          (r"hello\s+world", ext.PCRE2_CASELESS),
                          (rb"\x00+", 0)):
        p = ext.compile(source, flags)
        print(f"compiled {source!r}: flags={p.flags:#x} jit={p.jit} "
              f"groups={p.capture_count} names={dict(p.groupindex)}")
        subject = "on 2026-12-22, Hello   World" if isinstance(source, str) else b"a\x00\x00b"
        m = p.search(subject)
        print(f"  search -> {m!r}")
    try:
        ext.compile("(unclosed")
    except ext.QuazelError as exc:
        print(f"compile error: {type(exc).__name__} code={exc.code} offset={exc.offset} {exc}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
