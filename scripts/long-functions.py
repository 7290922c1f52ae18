#!/usr/bin/python3
"""Lists the functions whose bodies are longer than a limit (60 lines).

  scripts/long-functions.py [--limit N] [--allow FILE] [PATH...]

PATH is a file or a directory (searched for *.cpp, *.h, *.py); without one,
the project's code directories. Prints one line per offender,
"file:line: name: N lines", and exits 1 when there is one. With --allow, the
offenders FILE lists ("file: name" a line) are still to be split and pass;
an entry that is no longer an offender is named, to be taken off the list.

What counts, in C++: the lines strictly between a function's braces: a
function, a member function, a constructor (with its initializer list), a
test body (TEST, TEST_F, ...) or a lambda outside any function. Lambdas,
blocks and local classes inside a function belong to that function. In
Python: the lines from a def's first statement to its last.

What does not count (data tables): the lines inside a braced initializer
that holds no lambda (an array or a table of rows, a vector of cases, an
aggregate), inside a raw string literal, and in Python inside a list, tuple,
dict or set display that holds no lambda, or inside a multi-line string. Of
such a block, only its inner lines are left out: the lines with its opening
and closing brackets count. Blank and comment lines inside a body count.
"""

import argparse
import ast
import os
import re
import sys

LIMIT = 60
CODE_DIRS = ("interfaces", "host", "simulator", "library", "server", "clients", "tests", "bench", "examples", "scripts")
CPP_SUFFIXES = (".cpp", ".cc", ".cxx", ".h", ".hpp")
SKIP_DIRS = {".git", "node_modules", "__pycache__"}

# ---------------------------------------------------------------- C++ lexer

TOKEN = re.compile(
    r"""(?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^ ()\\\t\n]{0,16})\()
      | (?P<str>(?:u8|u|U|L)?"(?:[^"\\\n]|\\.)*")
      | (?P<chr>(?:u8|u|U|L)?'(?:[^'\\\n]|\\.)*')
      | (?P<line_comment>//[^\n]*)
      | (?P<block_comment>/\*.*?\*/)
      | (?P<number>\.?\d(?:[\w.']|[eEpP][+-])*)
      | (?P<ident>[A-Za-z_]\w*)
      | (?P<newline>\n)
      | (?P<space>[ \t\r\f\v]+)
      | (?P<punct>::|->|==|!=|<=|>=|&&|\|\||<<=|>>=|<<|[-+*/%&|^]=|\+\+|--|.)
    """,
    re.VERBOSE | re.DOTALL,
)


class Lexed:
    def __init__(self):
        self.tokens = []  # (text, line)
        self.raw_spans = []  # (first line, last line) of multi-line raw strings


def _skip_preprocessor(text, pos, line):
    """Returns the position and line after a directive and its continuations."""
    while True:
        end = text.find("\n", pos)
        if end < 0:
            return len(text), line
        # A comment may hide a continuation; a directive rarely has one.
        if text[pos:end].rstrip().endswith("\\"):
            pos, line = end + 1, line + 1
            continue
        return end, line


def lex_cpp(text):
    """Tokens with their lines; comments, literals' contents and directives dropped."""
    out = Lexed()
    pos, line, at_line_start = 0, 1, True
    while pos < len(text):
        if at_line_start:
            stripped = len(text[pos:]) - len(text[pos:].lstrip(" \t"))
            if text.startswith("#", pos + stripped):
                pos, line = _skip_preprocessor(text, pos, line)
                continue
        m = TOKEN.match(text, pos)
        kind, value = m.lastgroup, m.group(0)
        if kind == "delim":
            kind = "raw"
        if kind == "raw":
            close = ")" + m.group("delim") + '"'
            end = text.find(close, m.end())
            end = len(text) if end < 0 else end + len(close)
            value = text[pos:end]
            last = line + value.count("\n")
            if last > line:
                out.raw_spans.append((line, last))
            out.tokens.append(('""', line))
            pos, line, at_line_start = end, last, False
            continue
        pos = m.end()
        if kind == "newline":
            line, at_line_start = line + 1, True
            continue
        line_before = line
        line += value.count("\n")
        if kind in ("space", "line_comment", "block_comment"):
            continue
        at_line_start = False
        if kind == "str":
            value = '""'
        elif kind == "chr":
            value = "''"
        out.tokens.append((value, line_before))
    return out


# --------------------------------------------------------------- C++ blocks

CONTROL = {"if", "for", "while", "switch", "catch", "constexpr", "consteval"}
BLOCK_AFTER = {";", "{", "}", "else", "do", "try", ":"}
CLASS_KEYS = {"class", "struct", "union"}
LAMBDA_QUALIFIERS = {"mutable", "noexcept", "constexpr", "consteval"}
TYPE_TOKENS = {"::", "<", ">", "*", "&", "&&", ",", "const", "volatile"}

# Kinds of brace blocks.
SCOPE, CLASS, FUNCTION, LAMBDA, BLOCK, DATA = "scope", "class", "function", "lambda", "block", "data"


def _is_ident(tok):
    return bool(re.match(r"[A-Za-z_]\w*$", tok))


class Block:
    def __init__(self, kind, line, name=""):
        self.kind, self.line, self.name = kind, line, name
        self.head = []  # tokens of the statement under way (scopes only)
        self.paren = 0  # open parentheses in this block
        self.has_lambda = False


class CppScanner:
    """Walks the tokens once, keeping a stack of the braces open."""

    def __init__(self, lexed):
        self.toks = lexed.tokens
        self.raw_spans = lexed.raw_spans
        self.functions = []  # (name, open line, close line)
        self.tables = []  # (open line, close line) of lambda-free initializers
        self.match = self._match_brackets()

    def _match_brackets(self):
        match, stack = {}, []
        pairs = {")": "(", "]": "["}
        for i, (tok, _) in enumerate(self.toks):
            if tok in "([":
                stack.append(i)
            elif tok in pairs:
                while stack and self.toks[stack[-1]][0] != pairs[tok]:
                    stack.pop()
                if stack:
                    match[i] = stack.pop()
        return match

    def _prev(self, i):
        return self.toks[i - 1][0] if i > 0 else ";"

    def _is_lambda_intro(self, close):
        """Whether the ']' at index close ends a lambda's capture list."""
        opening = self.match.get(close)
        if opening is None:
            return False
        before = self._prev(opening)
        if before == "[" or (opening + 1 < len(self.toks) and self.toks[opening + 1][0] == "["):
            return False  # an attribute [[...]]
        return not (_is_ident(before) and before not in ("return", "co_return")) and before not in (")", "]", ">")

    def _lambda_before(self, i):
        """Whether the '{' at index i opens a lambda's body."""
        j = i - 1
        while j >= 0 and self.toks[j][0] in LAMBDA_QUALIFIERS:
            j -= 1
        if j < 0:
            return False
        tok = self.toks[j][0]
        if tok == "]":
            return self._is_lambda_intro(j)
        if tok == ")" and j in self.match:
            opening = self.match[j]
            k = opening - 1
            if k >= 0 and self.toks[k][0] in LAMBDA_QUALIFIERS:
                return self._lambda_before(k + 1)  # noexcept(...)
            return k >= 0 and self.toks[k][0] == "]" and self._is_lambda_intro(k)
        # A trailing return type: ... ) -> T {
        depth = 0
        while j >= 0:
            tok = self.toks[j][0]
            if tok == "->":
                return j > 0 and self._lambda_before(j)
            if tok == ">":
                depth += 1
            elif tok == "<":
                depth -= 1
            elif not (_is_ident(tok) or tok in TYPE_TOKENS or (depth > 0 and tok not in "{};")):
                return False
            j -= 1
        return False

    def _control_before(self, i):
        if self._prev(i) != ")" or i - 1 not in self.match:
            return False
        return self._prev(self.match[i - 1]) in CONTROL

    def classify_in_code(self, i, top):
        """Kind of the '{' at index i inside a function, lambda or block."""
        if self._lambda_before(i):
            return LAMBDA
        if top.kind == DATA or top.paren > 0:
            return DATA
        prev = self._prev(i)
        if prev in BLOCK_AFTER or prev == ")" or prev in CONTROL:
            return BLOCK
        head = self._statement_head(i)
        if head and head[0] in CLASS_KEYS | {"enum"}:
            return BLOCK
        return DATA

    def _statement_head(self, i):
        j = i - 1
        while j >= 0 and self.toks[j][0] not in (";", "{", "}"):
            j -= 1
        return [t for t, _ in self.toks[j + 1 : i]]

    def classify_in_scope(self, i, top):
        """Kind of the '{' at index i in a namespace, a class or the file."""
        if self._lambda_before(i):
            return LAMBDA
        if top.paren > 0:
            return DATA
        head = _strip_template(top.head)
        first = next((t for t in head if t not in ("inline", "export", "typedef", "static")), "")
        prev = head[-1] if head else ";"  # "{}" where a brace initializer closed
        if _top_level_assignment(head):
            return DATA
        if first == "namespace" or head == ["extern", '""']:
            return SCOPE
        if first in CLASS_KEYS:
            return CLASS
        if first == "enum":
            return DATA
        if _in_member_initializers(head) and (_is_ident(prev) or prev == ">"):
            return DATA  # a member's brace initializer: the constructor's body follows
        if "(" in head and _ends_signature(head, prev):
            return FUNCTION
        return DATA

    def scan(self):
        stack = [Block(SCOPE, 0)]
        for i, (tok, line) in enumerate(self.toks):
            top = stack[-1]
            if tok == "{":
                stack.append(self._open(i, line, stack))
            elif tok == "}":
                self._close(stack, line)
            else:
                self._note(tok, top)
        return self

    def _open(self, i, line, stack):
        top = stack[-1]
        in_code = top.kind in (FUNCTION, LAMBDA, BLOCK, DATA)
        kind = self.classify_in_code(i, top) if in_code else self.classify_in_scope(i, top)
        if kind == LAMBDA:
            for block in stack:
                block.has_lambda = True
        name = _function_name(top.head) if kind == FUNCTION else ""
        if kind == LAMBDA and not any(b.kind in (FUNCTION, LAMBDA) for b in stack):
            scope = next(b for b in reversed(stack) if b.kind in (SCOPE, CLASS))
            name = _lambda_name(scope.head)
        return Block(kind, line, name)

    def _close(self, stack, line):
        if len(stack) == 1:
            return  # unbalanced: ignore the stray brace
        block = stack.pop()
        parent = stack[-1]
        in_function = any(b.kind in (FUNCTION, LAMBDA) for b in stack[1:])
        if block.kind == DATA and not block.has_lambda:
            self.tables.append((block.line, line))
        if block.kind == FUNCTION and block.name == "catch" and self.functions:
            # A handler of a function-try-block: the function goes on to its end.
            name, first, _ = self.functions.pop()
            self.functions.append((name, first, line))
        elif block.kind in (FUNCTION, LAMBDA) and not in_function:
            self.functions.append((block.name, block.line, line))
        if parent.kind in (SCOPE, CLASS):
            # An initializer or a lambda goes on with its declaration; the rest end one.
            parent.head = parent.head + ["{}"] if block.kind in (DATA, LAMBDA) else []

    def _note(self, tok, top):
        if tok == "(":
            top.paren += 1
        elif tok == ")":
            top.paren = max(0, top.paren - 1)
        if top.kind in (SCOPE, CLASS):
            if tok == ";" and top.paren == 0:
                top.head = []
            elif tok == ":" and top.head in (["public"], ["private"], ["protected"]):
                top.head = []
            else:
                top.head.append(tok)

    def lengths(self):
        """(name, first body line, lines counted) for every function."""
        excluded = set()
        for first, last in self.tables + self.raw_spans:
            excluded.update(range(first + 1, last))
        out = []
        for name, first, last in self.functions:
            body = range(first + 1, last)
            out.append((name, first, sum(1 for n in body if n not in excluded)))
        return out


def _strip_template(head):
    """The head without a leading template<...> clause."""
    if not head or head[0] != "template":
        return head
    depth = 0
    for j, tok in enumerate(head[1:], 1):
        depth += {"<": 1, ">": -1}.get(tok, 0)
        if depth == 0 and tok == ">":
            return _strip_template(head[j + 1 :])
    return head


SIGNATURE_ENDS = {")", "const", "volatile", "override", "final", "noexcept", "&", "&&", "{}", "try"}


def _ends_signature(head, prev):
    """Whether a '{' after prev ends a function's signature rather than a brace initializer."""
    if prev in SIGNATURE_ENDS:
        return True
    depth = 0
    for tok in head:  # a trailing return type: f(...) -> T {
        depth += {"(": 1, ")": -1}.get(tok, 0)
        if tok == "->" and depth == 0:
            return True
    return False


def _top_level_assignment(head):
    depth = 0
    for j, tok in enumerate(head):
        depth += {"(": 1, ")": -1, "[": 1, "]": -1}.get(tok, 0)
        if tok == "=" and depth == 0 and (j == 0 or head[j - 1] != "operator"):
            return True
    return False


def _in_member_initializers(head):
    """Whether the head is a constructor's signature followed by ': members'."""
    depth, closed = 0, False
    for tok in head:
        depth += {"(": 1, ")": -1}.get(tok, 0)
        if tok == ")" and depth == 0:
            closed = True
        elif tok == ":" and depth == 0 and closed:
            return True
    return False


TEST_MACROS = {"TEST", "TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_P"}


def _skip_angles_back(head, k):
    """Index of the '<' that opens the template arguments ending at head[k] == '>'."""
    depth = 0
    while k >= 0:
        depth += {">": 1, "<": -1}.get(head[k], 0)
        if depth == 0:
            return k
        k -= 1
    return 0


def _name_start(head, k):
    """First token of the possibly qualified name ending at head[k]."""
    if head[k] == ">":
        k = _skip_angles_back(head, k) - 1
    elif k >= 1 and head[k - 1] == "operator":
        k -= 1
    while k >= 1 and head[k - 1] in ("::", "~"):
        k -= 1 if head[k - 1] == "~" else 2
        if k >= 0 and head[k] == ">":
            k = _skip_angles_back(head, k) - 1
    return max(k, 0)


def _function_name(head):
    depth = angles = 0  # parentheses, and template arguments such as <void()>
    for j, tok in enumerate(head):
        if tok == "<" and j > 0 and (_is_ident(head[j - 1]) and head[j - 1] != "operator"):
            angles += 1
        elif tok == ">" and angles > 0:
            angles -= 1
        if tok == "(" and depth == 0 and angles == 0 and j > 0:
            name = "".join(head[_name_start(head, j - 1) : j])
            if name.endswith("operator"):
                return name + "()"
            if name in TEST_MACROS:
                args = head[j + 1 : head.index(")", j)] if ")" in head[j:] else []
                return name + "(" + " ".join(args).replace(" ,", ",") + ")"
            return name
        depth += {"(": 1, ")": -1}.get(tok, 0)
    return "?"


def _lambda_name(head):
    if "=" in head:
        j = head.index("=")
        if j > 0 and _is_ident(head[j - 1]):
            return "lambda " + head[j - 1]
    return "lambda"


def cpp_lengths(text):
    return CppScanner(lex_cpp(text)).scan().lengths()


# ------------------------------------------------------------------- Python


def _python_tables(tree):
    """(first, last) lines of multi-line displays without a lambda and of multi-line strings."""
    spans = []
    for node in ast.walk(tree):
        if isinstance(node, (ast.List, ast.Tuple, ast.Dict, ast.Set)):
            if not any(isinstance(n, ast.Lambda) for n in ast.walk(node)):
                spans.append((node.lineno, node.end_lineno))
        elif isinstance(node, ast.Constant) and isinstance(node.value, (str, bytes)):
            spans.append((node.lineno, node.end_lineno))
        elif isinstance(node, ast.JoinedStr):
            spans.append((node.lineno, node.end_lineno))
    return spans


def python_lengths(text):
    tree = ast.parse(text)
    excluded = set()
    for first, last in _python_tables(tree):
        excluded.update(range(first + 1, last))
    out = []
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            first = node.body[0].lineno
            body = range(first, node.end_lineno + 1)
            out.append((node.name, node.lineno, sum(1 for n in body if n not in excluded)))
    return sorted(out, key=lambda f: f[1])


# --------------------------------------------------------------------- main


def source_files(paths):
    for path in paths:
        if os.path.isfile(path):
            yield path
            continue
        for root, dirs, files in os.walk(path):
            dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith(("build", ".")))
            for f in sorted(files):
                if f.endswith(CPP_SUFFIXES + (".py",)):
                    yield os.path.join(root, f)


class Unreadable(Exception):
    pass


def offenders(paths, limit):
    found = []
    for path in source_files(paths):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        try:
            lengths = python_lengths(text) if path.endswith(".py") else cpp_lengths(text)
        except SyntaxError as e:
            raise Unreadable(f"{path}:{e.lineno}: not Python the checker can read: {e.msg}") from e
        found += [(path, line, name, n) for name, line, n in lengths if n > limit]
    return found


def main(argv):
    parser = argparse.ArgumentParser(description="Lists functions longer than a limit outside data tables.")
    parser.add_argument("--limit", type=int, default=LIMIT)
    parser.add_argument("--allow", help="a file of offenders still to be split")
    parser.add_argument("paths", nargs="*")
    args = parser.parse_args(argv)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    paths = args.paths or [os.path.join(root, d) for d in CODE_DIRS if os.path.isdir(os.path.join(root, d))]
    allowed = read_allowed(args.allow) if args.allow else set()
    failed, seen = 0, set()
    try:
        found = offenders(paths, args.limit)
    except Unreadable as e:
        print(e)
        return 1
    for path, line, name, n in found:
        inside = os.path.abspath(path).startswith(root + os.sep)
        shown = os.path.relpath(os.path.abspath(path), root) if inside else os.path.normpath(path)
        key = f"{shown}: {name}"
        seen.add(key)
        print(f"{shown}:{line}: {name}: {n} lines{' (allowed)' if key in allowed else ''}")
        failed += key not in allowed
    for key in sorted(allowed - seen):
        print(f"{args.allow}: {key}: no longer over {args.limit} lines: take it off the list")
    if failed:
        print(f"{failed} functions over {args.limit} lines (scripts/long-functions.py: what counts)")
        return 1
    print(f"no function over {args.limit} lines" + (f" but the {len(allowed)} listed" if allowed else ""))
    return 0


def read_allowed(path):
    with open(path, encoding="utf-8") as f:
        return {line.strip() for line in f if line.strip() and not line.startswith("#")}


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
