#!/usr/bin/env python3
"""Finds statements in coroutines where g++ 12 destroys a temporary twice.

g++ 12.2 keeps the temporaries of a statement that suspends (`co_await`) in the coroutine's frame,
and when such a temporary is an aggregate built in place -- `f(Options{...})`, `f({...})`,
`f(Options{.name = ...})` -- or a lambda with captures, the members it owns are destroyed twice
(clang is right). A std::string or a shared_ptr member then frees its memory twice. Building the
value first, in a statement of its own, and passing the named value avoids it:

    Options o{.name = name};            auto on_done = [self] { ... };
    co_await f(std::move(o));           co_await g(std::move(on_done));

This flags, in each statement that holds `co_await`, a braced value built in the statement (a
type name, a template or nothing before `{`, or a designated initialiser) and a lambda that
captures by value. Types with a constructor of their own are not at risk and are not flagged
(the script reads the tree's struct definitions and function declarations to tell). A statement
that is known to be safe passes with `// co_await-temporary-ok: <why>` on one of its lines or on a
comment line right above it.

    scripts/co_await_temporaries.py [ROOT]     exit 1 with the places found, 0 when there are none
"""
import os
import re
import sys

SKIP_DIRS = {".git", "build", "node_modules"}
EXTS = (".cpp", ".hpp", ".h", ".cc")
MARK = "co_await-temporary-ok"


def strip(text):
    """Blanks comments, string and character literals (keeping line breaks and offsets)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = ")" + m.group(1) + '"'
            j = text.find(end, i + m.end())
            j = n if j < 0 else j + len(end)
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:j]))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # a digit separator: 1'000
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else text[i:j])
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def statements_with_co_await(code):
    """(start, end) of each statement holding `co_await`: from after the `;`, `{` or `}` before it
    to the `;` that ends it at the same depth (a lambda's body inside it included)."""
    for m in re.finditer(r"\bco_await\b", code):
        # Back to the start of the statement: the nearest ; { } outside brackets opened after it.
        depth = 0
        i = m.start() - 1
        while i >= 0:
            ch = code[i]
            if ch in ")]":
                depth += 1
            elif ch in "([":
                depth = max(depth - 1, 0)  # at 0: a condition or an argument list; keep going out
            elif ch in ";{}" and depth == 0:
                break
            i -= 1
        start = i + 1
        # Forward to the end: a ; at depth 0, or a bracket that closes what it was opened in.
        depth = 0
        j = m.end()
        while j < len(code):
            ch = code[j]
            if ch in "([{":
                depth += 1
            elif ch in ")]}":
                if depth == 0:
                    break
                depth -= 1
            elif ch == ";" and depth == 0:
                break
            j += 1
        yield start, j


TYPE_BRACE = re.compile(r"(?<![\w>\]\)])([A-Za-z_][\w:]*(?:<[^;{}()]*>)?)\s*\{")
LAMBDA = re.compile(r"(?<![\w\]\)>])\[([^\[\]]*)\]\s*(?:\([^()]*\)\s*)?(?:mutable\s*)?(?:->[^{;]*)?\{")
NOT_TYPES = {"return", "co_return", "co_await", "else", "do", "try", "noexcept", "const", "override", "mutable",
             "if", "for", "while", "switch", "catch"}


# Members that own memory or a resource; a member of a type built from them owns one too.
OWNING = re.compile(r"\b(std::(string|vector|shared_ptr|unique_ptr|function|optional|map|set|unordered_map|"
                    r"variant|deque|list|any)\b|std::filesystem::path|Bytes\b|dorv::Error\b|Result<)")
STRUCT = re.compile(r"\bstruct\s+(\w+)\s*(?:final\s*)?(?::[^{;]*)?\{")


def body_at(code, open_brace):
    depth, j = 0, open_brace
    while j < len(code):
        if code[j] == "{":
            depth += 1
        elif code[j] == "}":
            depth -= 1
            if depth == 0:
                return code[open_brace + 1:j]
        j += 1
    return code[open_brace + 1:]


def top_level(body):
    """The body with nested braces blanked: the struct's own declarations."""
    out, depth = [], 0
    for ch in body:
        if ch == "{":
            depth += 1
        elif ch == "}":
            depth -= 1
        elif depth == 0:
            out.append(ch)
    return "".join(out)


def owning_aggregates(sources):
    """Names of the tree's structs that are aggregates (no constructor of their own) holding a member
    that owns something; a name defined more than once counts if any definition does."""
    defs = {}
    for code in sources:
        for m in STRUCT.finditer(code):
            own = top_level(body_at(code, m.end() - 1))
            if re.search(r"\b" + m.group(1) + r"\s*\(", own):
                continue  # has a constructor
            defs.setdefault(m.group(1), []).append(own)
    owning = set()
    changed = True
    while changed:
        changed = False
        for name, bodies in defs.items():
            if name in owning:
                continue
            for own in bodies:
                if OWNING.search(own) or any(re.search(r"\b" + o + r"\b", own) for o in owning):
                    owning.add(name)
                    changed = True
                    break
    return owning


def by_value_capture(captures):
    for part in (p.strip() for p in captures.split(",")):
        if not part or part.startswith("&") or part in ("this", "*this"):
            continue
        return True
    return False


BARE_BRACE = re.compile(r"[(,]\s*\{")
KEYWORDS = {"return", "co_return", "co_await", "if", "while", "for", "switch", "sizeof", "decltype", "new", "delete"}


def split_top(text):
    parts, depth, cur = [], 0, []
    for ch in text:
        if ch in "([{<":
            depth += 1
        elif ch in ")]}>":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append("".join(cur))
            cur = []
        else:
            cur.append(ch)
    parts.append("".join(cur))
    return parts


def parameter_types(sources):
    """For each function name declared in the tree, the texts of its parameters, per overload."""
    decl = re.compile(r"(?:[\w>&*]\s+|[>&*])(?:[\w:]+::)?(\w+)\s*\(")
    params = {}
    for code in sources:
        for m in decl.finditer(code):
            before = code[max(0, m.start() - 12):m.start() + 1].split()
            if before and before[-1] in KEYWORDS:
                continue
            depth, j = 1, m.end()
            while j < len(code) and depth:
                depth += {"(": 1, ")": -1}.get(code[j], 0)
                j += 1
            after = code[j:j + 40].lstrip()
            # A declaration or definition: followed by a body, ;, const, noexcept, override or ->.
            if not re.match(r"(\{|;|const\b|noexcept\b|override\b|->|=\s*(0|default|delete)\b)", after):
                continue
            params.setdefault(m.group(1), []).append(split_top(code[m.end():j - 1]))
    return params


def bare_brace_type(stmt, at, params):
    """The parameter texts a bare braced argument at `at` may initialise, from the callee's
    declarations in the tree ([] when the callee is not found)."""
    depth, commas, j = 0, 0, at
    while j >= 0:
        ch = stmt[j]
        if ch in ")]}":
            depth += 1
        elif ch in "([{":
            if depth == 0:
                if ch != "(":
                    return []
                break
            depth -= 1
        elif ch == "," and depth == 0:
            commas += 1
        j -= 1
    m = re.search(r"(\w+)\s*(?:<[^()]*>)?\s*$", stmt[:j])
    if not m or m.group(1) in KEYWORDS:
        return []
    return [ps[commas] for ps in params.get(m.group(1), []) if commas < len(ps)]


def findings(code, raw_lines, owning, params):
    seen = set()
    for start, end in statements_with_co_await(code):
        stmt = code[start:end]
        if (start, end) in seen:
            continue
        seen.add((start, end))
        hits = []
        # Lambda bodies are their own statements: look at what the statement builds, not inside.
        for m in LAMBDA.finditer(stmt):
            if by_value_capture(m.group(1)):
                hits.append((m.start(), "a lambda capturing by value"))
        masked = mask_lambda_bodies(stmt)
        for m in TYPE_BRACE.finditer(masked):
            name = m.group(1).split("::")[-1].split("<")[0]
            if name in NOT_TYPES or name not in owning or masked[:m.start()].rstrip().endswith("->"):
                continue
            hits.append((m.start(), "a braced " + m.group(1).strip()))
        for m in BARE_BRACE.finditer(masked):
            if re.match(r"[(,]\s*\{\s*\}", masked[m.start():]):
                continue  # value-initialised: its members are built empty
            for param in bare_brace_type(masked, m.start() + 1 if masked[m.start()] == "," else m.start(), params):
                names = set(re.findall(r"\w+", param.split("=")[0]))
                if names & owning:
                    hits.append((m.start(), "a braced value for the parameter " + " ".join(param.split()).split("=")[0].strip()))
                    break
        for off, what in hits:
            line = code.count("\n", 0, start + off)
            first = code.count("\n", 0, start)
            last = code.count("\n", 0, end)
            marked = [k for k in range(first, min(last + 1, len(raw_lines)))]
            if first > 0 and raw_lines[first - 1].strip().startswith("//"):
                marked.append(first - 1)  # a comment line right above the statement
            if any(MARK in raw_lines[k] for k in marked):
                continue
            yield line + 1, what


def mask_lambda_bodies(stmt):
    """The statement with the bodies of its lambdas blanked (their statements are checked alone)."""
    out = list(stmt)
    for m in LAMBDA.finditer(stmt):
        depth = 1
        j = m.end()
        while j < len(stmt) and depth:
            if stmt[j] == "{":
                depth += 1
            elif stmt[j] == "}":
                depth -= 1
            if depth:
                out[j] = " " if stmt[j] != "\n" else "\n"
            j += 1
    return "".join(out)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    files = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS and not d.startswith("build"))
        files += [os.path.join(dirpath, n) for n in sorted(filenames) if n.endswith(EXTS)]
    sources = {}
    for path in files:
        with open(path, encoding="utf-8", errors="replace") as f:
            raw = f.read()
        sources[path] = (raw, strip(raw))
    owning = owning_aggregates(code for _, code in sources.values())
    params = parameter_types(code for _, code in sources.values())
    found = 0
    for path, (raw, code) in sources.items():
        if "co_await" not in raw:
            continue
        for line, what in findings(code, raw.split("\n"), owning, params):
            print("%s:%d: %s in a statement that suspends" % (os.path.relpath(path, root), line, what))
            found += 1
    if found:
        print("g++ 12 destroys such a temporary twice: build the value in a statement of its own and pass it "
              "by name (see the README's notes for developers)", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
