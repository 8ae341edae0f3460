"""scripts/check-layers on a small tree: each kind of fault is found (also behind a path relative
to the including file), and includes that point down pass."""
import os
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
]


class CheckLayers(unittest.TestCase):
    def test_each_fault_is_reported_and_downward_includes_pass(self):
        with tempfile.TemporaryDirectory(prefix="kvx-layers-") as root:
            for name, text in FILES.items():
                os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
                with open(os.path.join(root, name), "w") as f:
                    f.write(text)
            proc = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "check-layers"), root],
                                  capture_output=True, text=True)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(sorted(proc.stdout.splitlines()[:-1]), sorted(EXPECTED))


if __name__ == "__main__":
    unittest.main()
