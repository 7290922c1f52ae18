#!/usr/bin/python3
"""The long-function checker on small sources whose lengths are counted by hand."""

import importlib.util
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "long-functions.py")
_spec = importlib.util.spec_from_file_location("long_functions", SCRIPT)
lf = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(lf)


def cpp(text):
    return [(name, n) for name, _, n in lf.cpp_lengths(textwrap.dedent(text))]


def py(text):
    return [(name, n) for name, _, n in lf.python_lengths(textwrap.dedent(text))]


class CppFunctions(unittest.TestCase):
    def test_functions_in_namespaces_classes_and_test_macros(self):
        found = cpp("""
            namespace a::b {
            namespace {
            int one() {
              int x = 1;
              return x;
            }
            }  // namespace
            struct S : Base {
              int x_{0};
              std::function<void()> cb_{};
              S() = default;
              void f() const override {
                g();
              }
              auto h() -> std::vector<int> {
                return {};
              }
            };
            S::S(int v) : x_{v}, cb_([] { return; }) {
              ++x_;
            }
            template <typename T>
            T D<T>::get() const {
              return t;
            }
            bool operator==(const S&, const S&) { return true; }
            TEST_F(Fixture, DoesThings) {
              EXPECT_TRUE(one());
            }
            }  // namespace a::b
            extern "C" {
            int c_call(void) {
              return 0;
            }
            }
            """)
        self.assertEqual(
            found,
            [
                ("one", 2),
                ("f", 1),
                ("h", 1),
                ("lambda", 0),
                ("S::S", 1),
                ("D<T>::get", 1),
                ("operator==", 0),
                ("TEST_F(Fixture, DoesThings)", 1),
                ("c_call", 1),
            ],
        )

    def test_signatures_around_initializers_linkage_and_template_arguments(self):
        found = cpp("""
            extern "C" int c_entry(int a) {
              return a;
            }
            class A {
             public:
              A() noexcept : x_{1}, y_(2) {
                ++x_;
              }
              A& operator<<(int) {
                return *this;
              }
              std::function<void()> callback() const {
                return [] {
                  done();
                };
              }
            };
            std::vector<std::vector<int>> rows() try {
              return {};
            } catch (...) {
              throw;
            }
            """)
        self.assertEqual(
            found,
            # The handlers of a function-try-block belong to the function.
            [("c_entry", 1), ("A", 1), ("operator<<", 1), ("callback", 3), ("rows", 3)],
        )

    def test_lambdas_blocks_and_local_classes_count_in_their_function(self):
        found = cpp("""
            void f() {
              auto a = [&](int v) mutable -> bool {
                return v > 0;
              };
              auto b = [] {
                return 1;
              };
              for (int v : {1, 2}) {
                if (v) {
                  a(v);
                } else {
                  b();
                }
              }
              struct Local {
                int g() { return 2; }
              };
              do {
              } while (false);
              try {
              } catch (...) {
              }
              std::thread t([] {
                run();
              });
            }
            """)
        self.assertEqual(found, [("f", 24)])

    def test_tables_and_raw_strings_count_only_their_bracket_lines(self):
        found = cpp("""
            int f() {
              static const Row kRows[] = {
                  {"a", 1},
                  {"b", 2},
                  {"c", 3},
              };
              const std::vector<Case> cases{
                  {1, {2, 3}},
                  {4, {5, 6}},
              };
              const char* text = R"(line {
            one }
            two
            )";
              return use(kRows, cases, text, std::map<int, int>{
                  {1, 2},
              });
            }
            """)
        # 16 lines between the braces; 3 + 2 + 2 + 1 inside the tables and the raw string.
        self.assertEqual(found, [("f", 8)])

    def test_a_table_of_rows_with_lambdas_is_code(self):
        found = cpp("""
            void f() {
              const Step steps[] = {
                  {"a", [](X& x) {
                     x.a();
                   }},
                  {"b", {1, 2,
                         3}},
              };
            }
            """)
        # Only the inner lines of the lambda-free row {1, 2, 3} are left out: none.
        self.assertEqual(found, [("f", 7)])

    def test_lambdas_outside_functions_are_functions_of_their_own(self):
        found = cpp("""
            const Step kSteps[] = {
                {"a", [](X& x) {
                   x.a();
                 }},
            };
            const auto kTable = [] {
              Table t;
              return t;
            }();
            """)
        self.assertEqual(found, [("lambda", 1), ("lambda kTable", 2)])

    def test_literals_comments_and_directives_hide_their_braces(self):
        found = cpp("""
            #define OPEN {
            #define BLOCK(x) \\
              { x; }
            int f() {
              const char* s = "{ \\" {";
              char c = '{';
              int n = 1'000'000;  // {
              /* } { */
              return s[0] + c + n;
            }
            int g() { return '}'; }
            """)
        self.assertEqual(found, [("f", 5), ("g", 0)])


class PythonFunctions(unittest.TestCase):
    def test_defs_nested_and_data_displays(self):
        found = py('''
            def outer():
                """A docstring
                of three lines.
                """
                rows = [
                    (1, 2),
                    (3, 4),
                ]

                def inner():
                    return rows
                calls = [
                    lambda: 1,
                ]
                return inner, calls

            class C:
                async def method(self):
                    await x()
            ''')
        # outer: 14 lines from the docstring on, less 1 in the docstring and 2 in rows.
        self.assertEqual(found, [("outer", 11), ("inner", 1), ("method", 1)])


class CommandLine(unittest.TestCase):
    def run_on(self, files, *args):
        with tempfile.TemporaryDirectory() as d:
            for name, text in files.items():
                with open(os.path.join(d, name), "w") as f:
                    f.write(text)
            r = subprocess.run([sys.executable, SCRIPT, *args, "."], capture_output=True, text=True, cwd=d)
            return r.returncode, r.stdout

    def test_lists_each_function_over_the_limit_with_its_place(self):
        body = "".join(f"  x += {i};\n" for i in range(61))
        code, out = self.run_on(
            {
                "long.cpp": "// a file\nint long_one(int x) {\n" + body + "  return x;\n}\n",
                "ok.cpp": "int short_one() {\n" + body[: -len("  x += 60;\n")] + "}\n",
                "long.py": "def long_def():\n" + "    x = 1\n" * 61,
            }
        )
        self.assertEqual(code, 1)
        self.assertIn("long.cpp:2: long_one: 62 lines", out)
        self.assertIn("long.py:1: long_def: 61 lines", out)
        self.assertNotIn("short_one", out)

    def test_passes_when_none_is_over(self):
        code, out = self.run_on({"ok.cpp": "int f() {\n" + "  g();\n" * 60 + "}\n"})
        self.assertEqual((code, out.strip()), (0, "no function over 60 lines"))
        code, out = self.run_on({"ok.cpp": "int f() {\n  g();\n  h();\n}\n"}, "--limit", "1")
        self.assertEqual(code, 1)
        self.assertIn("ok.cpp:1: f: 2 lines", out)

    def test_a_python_file_it_cannot_parse_fails_with_its_place(self):
        code, out = self.run_on({"ok.cpp": "int f() { return 0; }\n", "bad.py": "def f(:\n    pass\n"})
        self.assertEqual(code, 1)
        self.assertIn("bad.py:1: not Python the checker can read", out)

    def test_listed_offenders_pass_and_stale_entries_are_named(self):
        long_body = "int f() {\n" + "  g();\n" * 61 + "}\n"
        with tempfile.NamedTemporaryFile("w", suffix=".allow") as allow:
            allow.write("# still to split\nlong.cpp: f\ngone.cpp: g\n")
            allow.flush()
            code, out = self.run_on({"long.cpp": long_body}, "--allow", allow.name)
            self.assertEqual(code, 0, out)
            self.assertIn("long.cpp:1: f: 61 lines (allowed)", out)
            self.assertIn("gone.cpp: g: no longer over 60 lines", out)
            code, out = self.run_on({"long.cpp": long_body, "new.cpp": long_body}, "--allow", allow.name)
            self.assertEqual(code, 1)
            self.assertIn("new.cpp:1: f: 61 lines\n", out)


if __name__ == "__main__":
    unittest.main()
