"""The source checks on small trees: scripts/check-layers finds each kind of fault (also behind a
path relative to the including file) and lets includes that point down pass;
scripts/check-log-formats finds formats that do not match their arguments; scripts/check-format
finds a file that drifted from .clang-format; -DKVX_WERROR=ON makes a warning fail the build."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from kvxtest import SOURCE_DIR

FILES = {
    "platform/files.cpp": '#include <unistd.h>\n#include "platform/files.h"\n',
    "crypto/sha.cpp": '#include "platform/files.h"\n#include "build_settings.h"\n',
    "crypto/up.cpp": '#include "log/log_sink.h"\n',
    "log/sink.cpp": '#include <fcntl.h>\n',
    "services/x.cpp": '#include "libex/bin/numbers.h"\n',
    "libex/sm/keys.cpp": '#include "libex/bin/numbers.h"\n#include "services/iso9797.h"\n',
    "libex/sm/sm_keys.h": "",
    "libex/sm/beside.cpp": '#include "sm_keys.h"\n#include "../bin/numbers.h"\n',
    "log/relative.cpp": '#include "../libex/binding.h"\n',
    "libex/bin/numbers.cpp": '#include <lua.hpp>\n',
    "libex/lbinlib.cpp": ('#include <lua.hpp>\n#include "libex/binding.h"\n#include "host/host.h"\n'
                          '// lua_pushcfunction in a comment is fine\nconst luaL_Reg table[] = {};\n'),
    "libex/binding.cpp": 'void f(lua_State* L) { lua_newuserdata(L, 8); }\n',
    "host/host.cpp": '#include <lua.hpp>\n#include "libex/libraries.h"\n',
    # Third-party headers: a binding's belong in its core, bar the listed one.
    "libex/lsmlib.cpp": '#include <sodium.h>\n#include <cstring>\n#include "libex/sm/aes.h"\n',
    "libex/p11_template.h": '#include <p11-kit/pkcs11.h>\n',
    # Outside the layers.
    "plugins/plugin.cpp": '#include <kvx/plugin.h>\n#include <unistd.h>\n#include "crypto/secret.h"\n'
                          '#include <kvx/other.h>\n',
    "simreader/card.cpp": '#include "simreader/card.h"\n#include "crypto/triple_des.h"\n#include "build_settings.h"\n'
                          '#include "log/sm_log.h"\n#include <winscard.h>\n',
    "simreader/card.h": "",
    "tools/kvx_log.cpp": '#include "log/log_reader.h"\n#include "platform/files.h"\n#include "services/iso9797.h"\n',
    # Conditional compilation: platform/ and the listed files only.
    "platform/dynlib.cpp": "#ifdef __linux__\n#endif\n",
    "crypto/sha_x86.cpp": "#if defined(__x86_64__)\n#endif\n",
    "log/conditional.cpp": "int a;\n#ifndef NDEBUG\n#endif\n#if 0\n#endif\n",
    "tests/unit/x_test.cpp": "  #  ifdef X\n#endif\n",
}
EXPECTED = [
    "crypto/up.cpp: includes log/log_sink.h, a layer above (log over crypto)",
    "libex/bin/numbers.cpp: <lua.hpp> belongs to the bindings and the host",
    "libex/lbinlib.cpp:5: luaL_Reg: use the toolkit (binding::function, new_object)",
    "libex/lbinlib.cpp: includes host/host.h, a layer above (host over binding)",
    "libex/sm/keys.cpp: includes libex/bin/numbers.h, another library's core",
    "libex/sm/beside.cpp: includes libex/bin/numbers.h, another library's core",
    "log/relative.cpp: includes libex/binding.h, a layer above (binding over log)",
    "log/sink.cpp: <fcntl.h> belongs behind a platform/ header",
    "services/x.cpp: includes libex/bin/numbers.h, a layer above (core over services)",
    "libex/lsmlib.cpp: <sodium.h> belongs in the core that links its library",
    "plugins/plugin.cpp: includes crypto/secret.h; a plug-in is built only against <kvx/plugin.h>",
    "plugins/plugin.cpp: includes kvx/other.h; a plug-in is built only against <kvx/plugin.h>",
    "simreader/card.cpp: includes log/sm_log.h; simreader/ takes only the build settings, platform/ and crypto/",
    "tools/kvx_log.cpp: includes services/iso9797.h; tools/ takes only the layers up to the log",
    "log/conditional.cpp:2: #ifndef belongs behind a platform/ header",
    "log/conditional.cpp:4: #if belongs behind a platform/ header",
    "tests/unit/x_test.cpp:1: #ifdef belongs behind a platform/ header",
]


LOG_FILES = {
    "libex/pcsc/card.cpp": (
        'log_printf("SCardConnect(%X, %s)...", context, reader);\n'
        'log_printf("apdu: %b", apdu.data(), apdu.size());\n'
        'log_caller_printf("SCardConnect", "%X", result);\n'
        'log_printf("100%% done");\n'
        'log_printf("SCardTransmit(%X, %b, %d)", handle,\n           bytes, length);\n'
        'log_printf("id: %X, %s", f(a, b), "x, y", extra);\n'
        'log_caller_printf("load", "%d entries"\n                  " in %s", count);\n'
        'log_printf("width: %08X", value);\n'
        'static const char line[] = "SCardStatus(%X)==%X";\nlog_printf(line, handle, result);\n'
        'log_printf(line, handle);\n'
        'log_printf(some_format, value);\n'
        '// log_printf("%d") in a comment is not a call\n'),
    "log/log_printf.h": "template <typename... Args> void log_printf(const char* format, const Args&... args) {}\n",
    "tests/unit/log_format_test.cpp": 'log_printf("%d %d", 1);\n',
}
LOG_EXPECTED = [
    'libex/pcsc/card.cpp:5: log_printf "SCardTransmit(%X, %b, %d)" takes 4 argument(s), given 3',
    'libex/pcsc/card.cpp:7: log_printf "id: %X, %s" takes 2 argument(s), given 3',
    'libex/pcsc/card.cpp:8: log_caller_printf "%d entries in %s" takes 2 argument(s), given 1',
    'libex/pcsc/card.cpp:10: log_printf "width: %08X": %0 is not a log conversion',
    'libex/pcsc/card.cpp:10: log_printf "width: %08X" takes 0 argument(s), given 1',
    'libex/pcsc/card.cpp:13: log_printf "SCardStatus(%X)==%X" takes 2 argument(s), given 1',
]


def plant(root, files):
    for name, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
        with open(os.path.join(root, name), "w") as f:
            f.write(text)


def run_check(script, root):
    return subprocess.run([os.path.join(SOURCE_DIR, "scripts", script), root], capture_output=True, text=True)


class CheckLayers(unittest.TestCase):
    def test_each_fault_is_reported_and_downward_includes_pass(self):
        with tempfile.TemporaryDirectory(prefix="kvx-layers-") as root:
            plant(root, FILES)
            proc = run_check("check-layers", root)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(sorted(proc.stdout.splitlines()[:-1]), sorted(EXPECTED))


class CheckLogFormats(unittest.TestCase):
    def test_each_mismatch_is_reported_and_matching_calls_pass(self):
        with tempfile.TemporaryDirectory(prefix="kvx-log-formats-") as root:
            plant(root, LOG_FILES)
            proc = run_check("check-log-formats", root)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stdout.splitlines()[:-1], LOG_EXPECTED)


class CheckFormat(unittest.TestCase):
    def test_a_file_that_drifted_is_named_and_a_formatted_tree_passes(self):
        with tempfile.TemporaryDirectory(prefix="kvx-format-") as root:
            shutil.copy(os.path.join(SOURCE_DIR, ".clang-format"), root)
            plant(root, {"log/good.cpp": "int f(int a) { return a + 1; }\n",
                         "build/skipped.cpp": "int   g ( ) ;\n"})
            self.assertEqual(run_check("check-format", root).returncode, 0)
            plant(root, {"host/bad.cpp": "int   g ( int a ){return a;}\n"})
            proc = run_check("check-format", root)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("host/bad.cpp", proc.stderr)
        self.assertNotIn("good.cpp", proc.stderr)
        self.assertNotIn("skipped.cpp", proc.stderr)



class WarningsAsErrors(unittest.TestCase):
    """A file with a warning, compiled as the build compiles its own sources."""

    def compile_planted(self, werror):
        with tempfile.TemporaryDirectory(prefix="kvx-werror-") as build:
            subprocess.run(["cmake", "-S", SOURCE_DIR, "-B", build, "-DKVX_TESTS=OFF", f"-DKVX_WERROR={werror}",
                            "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"], check=True, capture_output=True)
            with open(os.path.join(build, "compile_commands.json")) as f:
                entry = next(e for e in json.load(f) if e["file"].endswith("/crypto/sha.cpp"))
            planted = os.path.join(build, "planted.cpp")
            with open(planted, "w") as f:
                f.write("int planted() {\n    int unused = 0;\n    return 1;\n}\n")
            command = re.sub(r" -o \S+", f" -o {build}/planted.o", entry["command"].replace(entry["file"], planted))
            return subprocess.run(command, shell=True, cwd=entry["directory"], capture_output=True, text=True)

    def test_a_warning_fails_only_with_the_option(self):
        refused = self.compile_planted("ON")
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("unused variable", refused.stderr)
        allowed = self.compile_planted("OFF")
        self.assertEqual(allowed.returncode, 0, allowed.stderr)
        self.assertIn("unused variable", allowed.stderr)


if __name__ == "__main__":
    unittest.main()
