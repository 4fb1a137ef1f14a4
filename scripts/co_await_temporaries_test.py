#!/usr/bin/env python3
"""The co_await temporaries check on a small tree: what it flags and what it lets pass."""
import os
import subprocess
import sys
import tempfile

SAMPLE = r'''
struct Opts { std::string name; int n = 0; };
struct Plain { int a; bool b; };
struct Built { std::string s; Built(std::string x) : s(x) {} };
struct Outer { Opts o; };
awaitable<void> take(Opts o);
awaitable<void> take_plain(Plain p);
awaitable<void> take_built(Built b);
awaitable<void> take_outer(const Outer& o);
awaitable<void> run(std::function<void()> f);
awaitable<void> f() {
  co_await take(Opts{"a", 1});                                   // FLAG
  co_await take({.name = "a"});                                  // FLAG
  co_await take_outer(Outer{});                                  // FLAG
  if (auto r = co_await take(Opts{}); r) {}                      // FLAG
  auto x = std::make_shared<int>(1);
  co_await run([x] { (void)x; });                                // FLAG
  co_await run([=] { (void)x; });                                // FLAG
  co_await take_plain(Plain{1, true});
  co_await take_plain({1, true});
  co_await take_built(Built{"x"});
  co_await take_built({"x"});
  co_await run([&x] { (void)x; });
  co_await run([] {});
  co_await run([this] {});
  Opts o{"a", 1};
  co_await take(std::move(o));
  auto t = take(Opts{"b"});
  co_await take(Opts{"c"});  // co_await-temporary-ok: a test of the mark
  // co_await-temporary-ok: a test of the mark above a statement
  co_await take(Opts{"d"});
  const char* text = "co_await take(Opts{})";
  /* co_await take(Opts{"e"}); */
}
'''


def main():
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "co_await_temporaries.py")
    with tempfile.TemporaryDirectory(prefix="dorv-co-await-") as root:
        with open(os.path.join(root, "sample.cpp"), "w") as f:
            f.write(SAMPLE)
        run = subprocess.run([sys.executable, script, root], capture_output=True, text=True)
    want = sorted(i + 1 for i, line in enumerate(SAMPLE.split("\n")) if line.endswith("// FLAG"))
    got = sorted({int(line.split(":")[1]) for line in run.stdout.splitlines()})
    if run.returncode != 1 or got != want:
        print("flagged lines %s, want %s (exit %d)\n%s%s" % (got, want, run.returncode, run.stdout, run.stderr))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
