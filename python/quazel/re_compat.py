"""re-compatible helpers that the native module calls for the cases it does not serve itself.

``expand_match_template(match, template)`` is the general path of ``Match.expand``: the
native module renders the common templates and hands every other one, every erroneous
template included, to this function. It follows the template rules of ``re.Match.expand``
exactly (results, exception types and messages); errors are raised as ``re.error`` itself,
which is also ``quazel.error``.

One rule goes beyond ``re``: with duplicate group names (PCRE2's ``(?J)``), ``\\g<name>``
refers to the first group of that name that took part in the match, as ``Match.group(name)``
does.
"""

from __future__ import annotations

import re as _re

__all__ = ["expand_match_template"]

_error = _re.error

_DIGITS = frozenset("0123456789")
_OCTDIGITS = frozenset("01234567")
_ASCIILETTERS = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")
_ESCAPES = {
    "\\a": "\a",
    "\\b": "\b",
    "\\f": "\f",
    "\\n": "\n",
    "\\r": "\r",
    "\\t": "\t",
    "\\v": "\v",
    "\\\\": "\\",
}


class _Tokens:
    """Reads a template one item ahead: a character, or a backslash with the next one.

    Byte templates are read as Latin-1 text, so every byte is one character. Reading ahead
    means a trailing backslash is reported as soon as the item before it is taken, which is
    the order in which re reports it.
    """

    __slots__ = ("istext", "string", "text", "index", "next")

    def __init__(self, string):
        self.istext = isinstance(string, str)
        self.string = string
        self.text = string if self.istext else str(string, "latin1")
        self.index = 0
        self.next = None
        self._advance()

    def _advance(self):
        index = self.index
        text = self.text
        if index >= len(text):
            self.next = None
            return
        char = text[index]
        if char == "\\":
            index += 1
            if index >= len(text):
                raise _error("bad escape (end of pattern)", self.string, len(self.string) - 1)
            char += text[index]
        self.index = index + 1
        self.next = char

    def get(self):
        item = self.next
        self._advance()
        return item

    def match(self, char):
        if char == self.next:
            self._advance()
            return True
        return False

    def tell(self):
        return self.index - len(self.next or "")

    def error_args(self, msg, offset=0):
        if not self.istext:
            msg = msg.encode("ascii", "backslashreplace").decode("ascii")
        return msg, self.string, self.tell() - offset

    def error(self, msg, offset=0):
        return _error(*self.error_args(msg, offset))

    def until(self, terminator, name):
        result = ""
        while True:
            char = self.next
            self._advance()
            if char is None:
                if not result:
                    raise self.error("missing " + name)
                raise self.error("missing %s, unterminated name" % terminator, len(result))
            if char == terminator:
                if not result:
                    raise self.error("missing " + name, 1)
                return result
            result += char

    def check_group_name(self, name, offset):
        if not (self.istext or name.isascii()):
            raise self.error("bad character in group name %a" % name, len(name) + offset)
        if not name.isidentifier():
            raise self.error("bad character in group name %r" % name, len(name) + offset)


# Parsed templates by (type, template); a parse does not depend on the pattern, so one entry
# serves every Match.
_PARSED_LIMIT = 512
_parsed_templates: dict = {}


def _parse(template):
    """Returns (parts, failure) for a template.

    parts is [literal, reference, literal, reference, ..., literal]; a reference is a group
    name, or a pair of a group number and the re.error arguments for a number beyond the
    pattern's groups. failure is None, or the arguments of the re.error that re's parser
    raises, recorded with the references read before it: re checks those against the
    pattern first, so their errors take precedence.
    """
    parts = []
    literal = []

    def close_literal():
        text = "".join(literal)
        parts.append(text if tokens.istext else text.encode("latin-1"))
        literal.clear()

    try:
        tokens = _Tokens(template)
        while True:
            item = tokens.get()
            if item is None:
                break
            if item[0] != "\\":
                literal.append(item)
                continue
            c = item[1]
            if c == "g":
                if not tokens.match("<"):
                    raise tokens.error("missing <")
                name = tokens.until(">", "group name")
                if name.isdecimal() and name.isascii():
                    index = int(name)
                    reference = (index, tokens.error_args(
                        "invalid group reference %d" % index, len(name) + 1))
                else:
                    tokens.check_group_name(name, 1)
                    reference = name
                close_literal()
                parts.append(reference)
            elif c == "0":
                if tokens.next in _OCTDIGITS:
                    item += tokens.get()
                    if tokens.next in _OCTDIGITS:
                        item += tokens.get()
                literal.append(chr(int(item[1:], 8) & 0xFF))
            elif c in _DIGITS:
                if tokens.next in _DIGITS:
                    item += tokens.get()
                    if c in _OCTDIGITS and item[2] in _OCTDIGITS and tokens.next in _OCTDIGITS:
                        item += tokens.get()
                        code = int(item[1:], 8)
                        if code > 0o377:
                            raise tokens.error(
                                "octal escape value %s outside of range 0-0o377" % item,
                                len(item))
                        literal.append(chr(code))
                        continue
                index = int(item[1:])
                close_literal()
                parts.append((index, tokens.error_args(
                    "invalid group reference %d" % index, len(item) - 1)))
            else:
                escaped = _ESCAPES.get(item)
                if escaped is None:
                    if c in _ASCIILETTERS:
                        raise tokens.error("bad escape %s" % item, len(item))
                    escaped = item
                literal.append(escaped)
        close_literal()
    except _error as exc:
        if len(parts) % 2 == 0:
            parts.append(None)  # keep the [literal, reference, ...] shape
        return parts, (exc.msg, exc.pattern, exc.pos)
    return parts, None


def _parsed(template):
    # Exact str and bytes never compare equal to each other; anything else (a memoryview
    # equals bytes) is told apart by its type.
    key = template if type(template) is str or type(template) is bytes else (
        type(template), template)
    try:
        return _parsed_templates[key]
    except KeyError:
        pass
    entry = _parse(template)
    if len(_parsed_templates) >= _PARSED_LIMIT:
        _parsed_templates.clear()
    _parsed_templates[key] = entry
    return entry


def _normalise_template(template):
    """The template as re's expand parses it.

    re caches parsed templates by value, so an unhashable template (a bytearray, an array)
    is first replaced by its str or bytes copy; every other object is parsed as given, and
    one that is neither text nor a buffer fails there with re's TypeError.
    """
    if type(template) is str or type(template) is bytes:
        return template
    try:
        hash(template)
    except TypeError:
        if isinstance(template, str):
            return str.__str__(template)
        try:
            return bytes(memoryview(template))
        except TypeError:
            pass
        raise
    return template


def expand_match_template(match, template):
    """Return the template with its group references replaced, as re.Match.expand does."""
    if type(template) is not str and type(template) is not bytes:
        template = _normalise_template(template)
    parts, failure = _parsed(template)
    count = len(parts)
    if count == 1 and failure is None:
        return parts[0]
    # Every reference read is checked (and its value taken) in template order, then the
    # parser's own error, if any, is raised.
    values = []
    for i in range(1, count, 2):
        reference = parts[i]
        if reference is None:
            break
        if type(reference) is str:
            try:
                values.append(match.group(reference))
            except IndexError:
                raise IndexError("unknown group name %r" % reference) from None
        else:
            index, error_args = reference
            try:
                values.append(match.group(index))
            except (IndexError, OverflowError):
                raise _error(*error_args) from None
    if failure is not None:
        raise _error(*failure)
    # Unset groups and empty literals are left out before joining; the joiner's type is the
    # template's, so a str template with a set bytes group fails as in re.
    first = parts[0]
    pieces = [first]
    for value, text in zip(values, parts[2::2]):
        if value is not None:
            pieces.append(value)
        if text:
            pieces.append(text)
    return ("" if isinstance(first, str) else b"").join(pieces)
