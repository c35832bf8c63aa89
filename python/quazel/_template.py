"""Substitution and split for the package's Pattern: native fast paths first, and a general
path with re's own template rules for everything the native layer declines."""

from __future__ import annotations

import re as _re

_parse_template = _re._parser.parse_template

# Parsed templates are kept per Pattern, at most this many each.
_MAXCACHE = 64


def _parse(pattern, repl):
    cache = pattern._template_cache
    key = (type(repl), repl)
    try:
        return cache[key]
    except KeyError:
        pass
    # re's own parser gives re's exceptions and messages for bad templates.
    parsed = _parse_template(repl, pattern)
    if type(repl) not in (str, bytes):
        # The Pattern's caches hold only exact str and bytes, which lead nowhere: its Matches
        # then stay out of the collector's lists (see match.cpp).
        return parsed
    if len(cache) >= _MAXCACHE:
        cache.clear()
    cache[key] = parsed
    return parsed


def _as_native_literal(text):
    # The native substitution reads PCRE2's extended replacement syntax, where '$' and '\'
    # are special; doubling them makes any literal text safe.
    if isinstance(text, str):
        return text.replace("\\", "\\\\").replace("$", "$$")
    return text.replace(b"\\", b"\\\\").replace(b"$", b"$$")


def _check_types(string, repl):
    if isinstance(string, str):
        if not isinstance(repl, str):
            raise TypeError("expected str instance, %s found" % type(repl).__name__)
    elif isinstance(repl, str):
        raise TypeError("expected a bytes-like object, str found")


def substitute(pattern, repl, string, count):
    """Returns (new_string, number_of_subs) with re.subn's semantics."""
    if callable(repl):
        return _substitute_general(pattern, repl, None, string, count)
    if isinstance(repl, (bytearray, memoryview)):
        repl = bytes(repl)
    if not isinstance(repl, (str, bytes)):
        raise TypeError("expected str or bytes-like object as replacement, got %s"
                        % type(repl).__name__)
    parsed = _parse(pattern, repl)
    # The native paths take a subject of the pattern's own kind; a mismatch is left to the
    # general path, which raises re's TypeError.
    if (count >= 0 and type(string) in (str, bytes) and type(repl) is type(string)
            and isinstance(pattern.pattern, str) == (type(string) is str)):
        if len(parsed) == 1 and (type(string) is bytes or string.isascii()):
            literal = parsed[0]
            native_repl = _as_native_literal(literal) if _needs_escape(literal) else literal
            result = pattern._subfast(string, native_repl, count)
            if result is not NotImplemented:
                _remember(pattern, repl, native_repl, parsed)
                return result
        else:
            # Non-ASCII text goes to the native scan, which writes the result from the str
            # itself with no UTF-8 output to decode; over ASCII text and bytes one PCRE2 call
            # does it where it can.
            if len(parsed) > 1 and (type(string) is bytes or string.isascii()):
                if len(parsed) == 3:
                    result = pattern._subpython(string, repl, count)
                    if result is not NotImplemented:
                        _remember(pattern, repl, _native_template(pattern, repl, parsed), parsed)
                        return result
                if count <= 1:
                    # Any template, rewritten exactly into PCRE2's replacement syntax: one
                    # native call replaces every match (or the first).
                    native_repl = _native_template(pattern, repl, parsed)
                    result = pattern._subfast(string, native_repl, count)
                    if result is not NotImplemented:
                        _remember(pattern, repl, native_repl, parsed)
                        return result
            result = pattern._subtemplate(string, parsed, count)
            _remember(pattern, repl, _native_template(pattern, repl, parsed), parsed)
            return result
    return _substitute_general(pattern, None, parsed, string, count)


def _remember(pattern, repl, native_repl, parsed):
    # The native layer answers later calls with this replacement itself: short subjects,
    # non-ASCII text and bounded counts by its own scan of the parsed template, the rest by
    # PCRE2 with the native text.
    known = pattern._native_repl
    if len(known) >= _MAXCACHE:
        known.clear()
    known[type(repl), repl] = (native_repl, parsed)


def _native_template(pattern, repl, parsed):
    """The template in PCRE2's extended replacement syntax: literal parts with '$' and '\'
    doubled, group references as ${n} (unset groups give '' as in re)."""
    cache = pattern._template_cache
    key = ("native", type(repl), repl)
    try:
        return cache[key]
    except KeyError:
        pass
    text = isinstance(repl, str)
    pieces = [_as_native_literal(parsed[0])]
    for i in range(1, len(parsed), 2):
        reference = "${%d}" % parsed[i]
        pieces.append(reference if text else reference.encode("ascii"))
        pieces.append(_as_native_literal(parsed[i + 1]))
    native = ("" if text else b"").join(pieces)
    if len(cache) >= _MAXCACHE:
        cache.clear()
    cache[key] = native
    return native


def _needs_escape(text):
    if isinstance(text, str):
        return "\\" in text or "$" in text
    return b"\\" in text or b"$" in text


def _subject_data(string):
    if isinstance(string, (str, bytes)):
        return string
    return bytes(memoryview(string))


def _substitute_general(pattern, function, parsed, string, count):
    if count < 0:
        return _subject_data(string), 0
    data = _subject_data(string)
    empty = data[:0]
    pieces = []
    append = pieces.append
    last = 0
    n = 0
    # The matches run over the same snapshot the pieces are cut from: another thread may
    # resize a bytearray in between.
    for m in pattern._finditer(data, 0, -1, 0, pattern):
        start, end = m.span()
        if start > last:
            # Like re, empty stretches are left out: a TypeError names the same item.
            append(data[last:start])
        if function is not None:
            item = function(m)
        else:
            item = _expand_parsed(m, parsed, empty)
        if item is not None:
            append(item)
        last = end
        n += 1
        if count and n >= count:
            break
    if n == 0:
        return data, 0
    if last < len(data):
        append(data[last:])
    return empty.join(pieces), n


def _expand_parsed(m, parsed, empty):
    if len(parsed) == 1:
        return parsed[0]
    out = [parsed[0]]
    for i in range(1, len(parsed), 2):
        value = m.group(parsed[i])
        if value is not None:
            out.append(value)
        out.append(parsed[i + 1])
    return empty.join(out)


def split_general(pattern, string, maxsplit):
    data = _subject_data(string)
    if maxsplit < 0:
        return [data]
    pieces = []
    last = 0
    n = 0
    for m in pattern._finditer(data, 0, -1, 0, pattern):
        if maxsplit and n >= maxsplit:
            break
        start, end = m.span()
        pieces.append(data[last:start])
        pieces.extend(m.groups())
        last = end
        n += 1
    pieces.append(data[last:])
    return pieces
