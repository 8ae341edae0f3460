"""scripts/check-docs: it fails on a broken example of a page (a temporary copy of the real
pages, broken on purpose), and each need gives the example what the convention promises."""
import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from kvxtest import BUILD_DIR, SOURCE_DIR

CHECK = os.path.join(SOURCE_DIR, "scripts", "check-docs")
PAGES = os.path.join(SOURCE_DIR, "docs", "libraries")


def run_check(*pages):
    done = subprocess.run(["python3", CHECK, BUILD_DIR, *pages], capture_output=True, timeout=600)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


class CheckDocsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kvx-check-docs-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def page(self, name, text):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_broken_examples_of_the_pages_fail(self):
        copies = []
        for page in sorted(glob.glob(os.path.join(PAGES, "*.md"))):
            copies.append(shutil.copy(page, self.tmp))
        status, out, _ = run_check(*copies)
        self.assertEqual(status, 0, out)
        self.assertNotIn(": failed", out)

        # Break the first example that shows its output: one changed character of the output,
        # and a call of a function that does not exist in the example after it.
        bin_page = os.path.join(self.tmp, "bin.md")
        with open(bin_page) as f:
            text = f.read()
        text = text.replace("flags(0x00000006)\t6", "flags(0x00000007)\t6", 1)
        text = text.replace("local tag, length = bin.unpack(", "local tag, length = bin.no_such(", 1)
        # And a page that no longer names one of its library's functions.
        text = text.replace("str_reverse", "reverse")
        with open(bin_page, "w") as f:
            f.write(text)
        status, out, _ = run_check(*copies)
        self.assertEqual(status, 1, out)
        lines = text.split("\n")
        first = next(i for i, l in enumerate(lines) if l == "```lua") + 1
        second = next(i for i, l in enumerate(lines) if "bin.no_such(" in l) + 1
        self.assertIn("%s:%d: failed" % (bin_page, first), out)
        self.assertIn("-flags(0x00000007)\t6\t00000006\n      +flags(0x00000006)\t6\t00000006", out)
        # The error names the page's own line.
        self.assertRegex(out, r"%s:%d: attempt to call field 'no_such'" % (re.escape(bin_page), second))
        self.assertIn("exit status 1", out)
        self.assertIn("%s: failed: does not name bin.str_reverse\n" % bin_page, out)
        self.assertRegex(out, r"check-docs: \d+ examples, \d+ library pages, 3 failed\n$")

    def test_errors_stderr_and_unknown_needs_fail(self):
        page = self.page("cases.md", "\n".join([
            "```lua", "-- example", "io.stderr:write('careful\\n')", "```",
            "```lua", "-- example", "os.exit(3)", "```",
            "```lua", "-- example: needs unicorns", "print(1)", "```",
            "```lua", "print('a fragment is not run')", "error('not run')", "```",
            "```lua", "-- example", "io.write('no line end')", "```", "", "```output", "no line end", "```",
            "```lua", "-- example", "print('anything')", "```", ""]))
        status, out, _ = run_check(page)
        self.assertEqual(status, 1, out)
        self.assertIn("cases.md:1: failed\n    standard error:\n      careful\n", out)
        self.assertIn("cases.md:5: failed\n    exit status 3\n", out)
        self.assertIn("cases.md:9: failed\n    unknown need unicorns", out)
        self.assertIn("cases.md:17: failed\n    output differs", out)
        self.assertIn("+no line end  (no line end)", out)
        self.assertIn("cases.md:25: passed", out)
        self.assertIn('cases.md:13: a lua block without "-- example": not run', out)
        self.assertRegex(out, r"check-docs: 5 examples, 0 library pages, 4 failed\n$")

    def test_needs(self):
        page = self.page("needs.md", """
```lua
-- example: needs simreader
local context = assert(pcsc.establishcontext())
print(context:listreaders()[1])
```
```output
Simulated Reader 0
```

```lua
-- example: needs softhsm http log
local lib = p11wrap.load(os.getenv("KVX_P11_MODULE"))
local rv, slots = lib:get_slot_list(true)
local rv, info = lib:get_token_info(slots[1])
print((info.label:gsub(" +$", "")))
local ok, body = curl.url_post(os.getenv("KVX_DOCS_URL") .. "/echo", "posted")
print(body)
print(#io.popen("ls " .. os.getenv("TEMP") .. "/nvlog"):read("*a") > 0)
```
```output
docs
posted
true
```

```lua
-- example
print(os.getenv("KVX_DOCS_URL"), os.getenv("SOFTHSM2_CONF"), (io.open(os.getenv("TEMP") .. "/nvlog")))
```
```output
nil	nil	nil
```
""")
        env = dict(os.environ, SOFTHSM2_CONF="/nonexistent", KVX_DOCS_URL="http://example.invalid")
        done = subprocess.run(["python3", CHECK, BUILD_DIR, page], capture_output=True, timeout=600, env=env)
        out = done.stdout.decode()
        self.assertEqual(done.returncode, 0, out)
        self.assertEqual(out.count(": passed"), 3, out)


if __name__ == "__main__":
    unittest.main()
