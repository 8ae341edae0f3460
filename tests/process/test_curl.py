"""The curl library against HTTP and HTTPS servers on loopback that the tests start: transfer
objects, every option class and callback kind, getinfo, copies, url_post, and how libcurl is
found and bound."""
import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import curl_servers
from kvxtest import KVX, SOURCE_DIR, KvxTestCase, cleartext_switch

TESTLIB = os.environ.get("KVX_TESTLIB", "")
SYSTEM_CURL = "/usr/lib/x86_64-linux-gnu/libcurl.so.4"


def libcurl_version():
    """What the system's libcurl says of itself, asked through ctypes."""
    import ctypes
    library = ctypes.CDLL(SYSTEM_CURL)
    library.curl_version.restype = ctypes.c_char_p
    return library.curl_version().decode()


def libcurl_options():
    """Every (name, number) the system's libcurl describes of its options, asked through ctypes."""
    import ctypes

    class EasyOption(ctypes.Structure):
        _fields_ = [("name", ctypes.c_char_p), ("id", ctypes.c_int), ("type", ctypes.c_int), ("flags", ctypes.c_uint)]
    library = ctypes.CDLL(SYSTEM_CURL)
    library.curl_easy_option_next.restype = ctypes.POINTER(EasyOption)
    library.curl_easy_option_next.argtypes = [ctypes.POINTER(EasyOption)]
    options, option = [], library.curl_easy_option_next(None)
    while option:
        options.append((option.contents.name.decode(), option.contents.id))
        option = library.curl_easy_option_next(option)
    return options


def described_beyond_the_table():
    """libcurl's options whose names the fixed table of the library lacks."""
    with open(os.path.join(SOURCE_DIR, "libex", "curl", "constants.cpp")) as f:
        fixed = set(re.findall(r'\{"(\w+)", -?\d+, [A-Z]+\}', f.read()))
    assert len(fixed) == 113, len(fixed)
    return [(name, number) for name, number in libcurl_options() if name not in fixed]


class CurlCase(KvxTestCase):
    def lua(self, code, *args, **kw):
        """Runs code after the test helpers, with the server URLs in base and tls; it must
        print PASS and nothing on standard error."""
        prologue = 'dofile(os.getenv("KVX_TESTLIB"))\nlocal base, tls, files = __argv[1], __argv[2], __argv[3]\n'
        rc, out, err = self.run_code(prologue + code + "\ndone()\n", self.http.url(""),
                                     self.https.url("", "https"), self.tmp, **kw)
        self.assertEqual(err, b"", err.decode(errors="replace"))
        self.assertEqual((rc, out), (0, b"PASS\n"))

    @classmethod
    def setUpClass(cls):
        cls.http = curl_servers.Server()
        cls._certs_dir = tempfile.TemporaryDirectory(prefix="kvx-curl-certs-")
        cls.certs = curl_servers.make_certificates(cls._certs_dir.name)
        cls.https = curl_servers.Server(curl_servers.tls_context(cls.certs))
        cls.mutual = curl_servers.Server(curl_servers.tls_context(cls.certs, require_client=True))

    @classmethod
    def tearDownClass(cls):
        for server in (cls.http, cls.https, cls.mutual):
            server.stop()
        cls._certs_dir.cleanup()

    def setUp(self):
        super().setUp()
        self.http.requests.clear()

    def requests(self, path):
        return [r for r in self.http.requests if r["path"].startswith(path)]


class Library(CurlCase):
    def test_constants_fields_and_metatable(self):
        self.lua(r'''
        local wanted = {OBSOLETE = 9, OK = 0, UNSUPPORTED_PROTOCOL = 1, FAILED_INIT = 2, WRITE_ERROR = 23,
          LOGIN_DENIED = 67, AUTH_ANY = -17, AUTH_ANYSAFE = -18, READFUNC_ABORT = 268435456,
          OPT_SOURCE_URL = -3335, OPT_SOURCE_USERPWD = -68613, OPT_SOURCE_QUOTE = -3334, OPT_PORT = 3,
          OPT_URL = 10002, OPT_WRITEDATA = 10001, OPT_IOCTLFUNCTION = 20130, OPT_POSTFIELDSIZE_LARGE = 30120,
          INFO_NONE = 0, INFO_RESPONSE_CODE = 2097154, INFO_COOKIELIST = 4194332, INFO_LASTSOCKET = 2097181,
          COPYNAME = 1, OBSOLETE2 = 18, CURL_FORMADD_DISABLED = 7, CLOSEPOLICY_CALLBACK = 5,
          SSLVERSION_SSLv3 = 3, IOE_FAILRESTART = 2, PROXY_SOCKS5 = 5}
        for k, v in pairs(wanted) do eq(curl[k], v, k) end
        eq(curl._NAME, "curl")
        eq(curl._VERSION, "1.1.0")
        eq(curl._SUPPORTED_CURLVERSION, "7.19.4")
        eq(curl._DESCRIPTION, "binds the libcurl easy interface to kvx scripts")
        eq(type(curl._COPYRIGHT), "string")
        print(curl._CURLVERSION)
        local keys = 0
        for k, v in pairs(curl) do keys = keys + 1 end
        -- 68 error codes + 113 options + 71 other values + 30 information codes, OBSOLETE twice,
        -- four functions and six information fields; then what libcurl describes beyond them:
        -- its options, 15 values of TLS and HTTP versions and 36 information codes
        eq(keys, 68 + 113 + 71 + 30 - 1 + 4 + 6 + DESCRIBED + 15 + 36, "keys")
        local c = curl.new()
        local mt = getmetatable(c)
        check(mt == debug.getregistry().curlT and mt.__index == mt, "curlT metatable")
        for _, m in ipairs({"close", "setopt", "perform", "getinfo", "__gc"}) do
          eq(type(mt[m]), "function", m)
        end
        eq(c:close(), true)
        '''.replace("print(curl._CURLVERSION)", "eq(curl._CURLVERSION, %r)" % libcurl_version())
           .replace("DESCRIBED", str(len(described_beyond_the_table()))))

    def test_raised_errors(self):
        self.lua(r'''
        local c = curl.new()
        local closed = curl.new()
        closed:close()
        local fake = setmetatable({}, {__index = getmetatable(c)})
        local cases = {
          {"Invalid number of arguments 2 to `setopt' method", function() c:setopt(curl.OPT_URL) end},
          {"Not supported curl option 12345", function() c:setopt(12345, 1) end},
          {"Not supported curl option 9999", function() c:setopt(9999, "x") end},
          {"option OPT_PRIVATE cannot be set from a script", function() c:setopt(curl.OPT_URL + 101, "x") end},
          {"bad argument #2 to 'setopt' (boolean value expected)", function() c:setopt(curl.OPT_VERBOSE, 1) end},
          {"bad argument #2 to 'setopt' (boolean value expected)", function() c:setopt(curl.OPT_VERBOSE, nil) end},
          {"argument #2 type table is not compatible with this option", function() c:setopt(curl.OPT_URL, {}) end},
          {"argument #2 type function is not compatible with this option", function() c:setopt(curl.OPT_URL, print) end},
          {"argument #2 type userdata is not compatible with this option", function() c:setopt(curl.OPT_URL, io.stdout) end},
          {"bad argument #1 to 'setopt' (number expected, got string)", function() c:setopt("x", 1) end},
          {"bad argument #2 to 'setopt' (number expected, got table)", function() c:setopt(curl.OPT_PORT, {}) end},
          {"bad argument #2 to 'setopt' (number expected, got string)", function() c:setopt(curl.OPT_RESUME_FROM_LARGE, "x") end},
          {"bad argument #2 to 'setopt' (function expected, got number)", function() c:setopt(curl.OPT_WRITEFUNCTION, 1) end},
          {"bad argument #3 to 'setopt' (string expected, got table)", function() c:setopt(curl.OPT_HTTPHEADER, "A: 1", {}) end},
          {"bad argument #1 to 'getinfo' (number expected, got string)", function() c:getinfo("x") end},
          {"bad argument #1 to 'perform' (invalid curl object)", function() c.perform(io.stdout) end},
          {"bad argument #1 to 'close' (invalid curl object)", function() c.close(newproxy(true)) end},
          {"calling 'setopt' on bad self (invalid curl object)", function() fake:setopt(1, 2) end},
          {"calling 'getinfo' on bad self (invalid curl object)", function() fake:getinfo(1) end},
          {"bad argument #1 to 'escape' (string parameter expected)", function() curl.escape(nil) end},
          {"bad argument #1 to 'unescape' (string parameter expected)", function() curl.unescape(nil) end},
          {"bad argument #1 to 'escape' (string expected, got no value)", function() curl.escape() end},
          {"bad argument #1 to 'unescape' (string expected, got table)", function() curl.unescape({}) end},
          {"bad argument #1 to 'url_post' (string expected, got no value)", function() curl.url_post() end},
          {"bad argument #2 to 'url_post' (string expected, got table)", function() curl.url_post("x", {}) end},
          {"bad argument #5 to 'url_post' (number expected, got string)", function() curl.url_post("x", nil, nil, nil, "y") end},
        }
        for _, m in ipairs({"close", "perform"}) do
          table.insert(cases, {"attempt to use closed curl object", function() closed[m](closed) end})
        end
        table.insert(cases, {"attempt to use closed curl object", function() closed:setopt(curl.OPT_URL, "x") end})
        table.insert(cases, {"attempt to use closed curl object", function() closed:getinfo(curl.INFO_RESPONSE_CODE) end})
        each(cases, function(case) raises(case[1], case[2]) end)
        -- the position of the script line that called
        local ok, err = pcall(function() c:setopt(12345, 1) end)
        check(string.find(err, '^m%.kvx:%d+: Not supported curl option 12345$'), err)
        -- __gc never raises, also on closed objects and foreign values
        getmetatable(c).__gc(closed)
        getmetatable(c).__gc({})
        eq(c:close(), true)
        getmetatable(c).__gc(c)
        raises("attempt to use closed curl object", function() c:close() end)
        ''')

    def test_option_classes(self):
        port = self.http.server_address[1]
        self.lua(r'''
        local c = curl.new()
        local body = ""
        eq(c:setopt(curl.OPT_WRITEFUNCTION, function(_, s) body = body .. s; return #s end), true)
        -- a URL without a port, the port as a number with a fraction: libcurl gets its integer part
        eq(c:setopt(curl.OPT_URL, "http://127.0.0.1/hello"), true)
        eq(c:setopt(curl.OPT_PORT, SERVER_PORT + 0.9), true)
        eq(c:setopt(curl.OPT_VERBOSE, false), true)
        eq(c:setopt(curl.OPT_MAXFILESIZE_LARGE, "100000.5"), true)  -- numeric strings count as numbers
        eq(c:perform(), true)
        eq(body, "hello")
        eq(c:getinfo(curl.INFO_RESPONSE_CODE), 200)
        -- a number as a string option is its text; nil drops the setting
        eq(c:setopt(curl.OPT_USERAGENT, 12.5), true)
        eq(c:perform(), true)
        eq(c:setopt(curl.OPT_USERAGENT, nil), true)
        eq(c:perform(), true)
        -- a limit below the size: libcurl refuses the body and says so
        eq(c:setopt(curl.OPT_MAXFILESIZE, 2), true)
        local ok, text, code = c:perform()
        eq(ok, nil); eq(code, curl.FILESIZE_EXCEEDED); eq(type(text), "string")
        -- the negative source options are passed on and libcurl answers
        ok, text, code = c:setopt(curl.OPT_SOURCE_URL, "http://x/")
        eq(ok, nil); eq(code, 48); eq(text, "An unknown option was passed in to libcurl")
        ok, text, code = c:setopt(curl.OPT_SOURCE_QUOTE, "a", "b")
        eq(ok, nil); eq(code, 48)
        -- a multipart form cannot be built by scripts: refused without reaching libcurl
        ok, text, code = c:setopt(curl.OPT_HTTPPOST, "name=value")
        eq(ok, nil); eq(code, curl.BAD_FUNCTION_ARGUMENT); eq(text, "A libcurl function was given a bad argument")
        c:close()
        '''.replace("SERVER_PORT", str(port)))
        agents = [dict(r["headers"]).get("User-Agent") for r in self.requests("/hello")]
        self.assertEqual(agents[:3], [None, "12.5", None])

    def test_header_lists_set_once_and_replaced(self):
        self.lua(r'''
        local c = curl.new()
        c:setopt(curl.OPT_WRITEFUNCTION, function(_, s) return #s end)
        c:setopt(curl.OPT_URL, base .. "/headers")
        eq(c:setopt(curl.OPT_HTTPHEADER, "A: 1"), true)
        collectgarbage("collect")
        eq(c:perform(), true)
        eq(c:setopt(curl.OPT_HTTPHEADER, "A: 1", "B: 2"), true)
        eq(c:perform(), true)
        eq(c:setopt(curl.OPT_HTTPHEADER, "C: 3"), true)
        eq(c:perform(), true)
        c:close()
        ''')
        sent = [[h for h in r["headers"] if h[0] in ("A", "B", "C")] for r in self.requests("/headers")]
        self.assertEqual(sent, [[("A", "1")], [("A", "1"), ("B", "2")], [("C", "3")]])

    def test_post_bodies(self):
        self.lua(r'''
        local c = curl.new()
        c:setopt(curl.OPT_WRITEFUNCTION, function(_, s) return #s end)
        c:setopt(curl.OPT_URL, base .. "/echo")
        -- the text is built at run time and dropped: the object keeps its own copy
        eq(c:setopt(curl.OPT_POSTFIELDS, "a\0b" .. string.rep("z", 3)), true)
        eq(c:setopt(curl.OPT_POSTFIELDSIZE, 6), true)
        collectgarbage("collect")
        eq(c:perform(), true)
        eq(c:setopt(curl.OPT_POSTFIELDS, "\0\0\0"), true)
        eq(c:setopt(curl.OPT_POSTFIELDSIZE_LARGE, 3), true)
        eq(c:perform(), true)
        -- a size beyond the text would make libcurl read past it
        eq(c:setopt(curl.OPT_POSTFIELDSIZE, 4), true)
        local ok, text, code = c:perform()
        eq(ok, nil); eq(code, curl.BAD_FUNCTION_ARGUMENT)
        -- a size libcurl refuses leaves it the size it had, here beyond the shorter new text
        eq(c:setopt(curl.OPT_POSTFIELDS, string.rep("l", 3000)), true)
        eq(c:setopt(curl.OPT_POSTFIELDSIZE, 3000), true)
        eq(c:setopt(curl.OPT_POSTFIELDS, "ab"), true)
        for _, option in ipairs({curl.OPT_POSTFIELDSIZE, curl.OPT_POSTFIELDSIZE_LARGE}) do
          ok, text, code = c:setopt(option, -5)
          eq(ok, nil); eq(code, curl.BAD_FUNCTION_ARGUMENT)
          ok, text, code = c:perform()
          eq(ok, nil); eq(code, curl.BAD_FUNCTION_ARGUMENT)
        end
        eq(c:setopt(curl.OPT_POSTFIELDSIZE, 0), true)
        eq(c:perform(), true)
        c:close()
        ''')
        self.assertEqual([r["body"] for r in self.requests("/echo")], [b"a\0bzzz", b"\0\0\0", b""])
        self.assertEqual({r["method"] for r in self.requests("/echo")}, {"POST"})

    def test_redirects_timeouts_and_cookies(self):
        self.lua(r'''
        local c = curl.new()
        local body = ""
        c:setopt(curl.OPT_WRITEFUNCTION, function(_, s) body = body .. s; return #s end)
        c:setopt(curl.OPT_URL, base .. "/redirect")
        eq(c:perform(), true)
        eq(c:getinfo(curl.INFO_RESPONSE_CODE), 302)
        eq(c:getinfo(curl.INFO_REDIRECT_COUNT), 0)
        body = ""
        c:setopt(curl.OPT_FOLLOWLOCATION, true)
        eq(c:perform(), true)
        eq(body, "hello")
        eq(c:getinfo(curl.INFO_RESPONSE_CODE), 200)
        eq(c:getinfo(curl.INFO_REDIRECT_COUNT), 1)
        eq(c:getinfo(curl.INFO_EFFECTIVE_URL), base .. "/hello")
        eq(c:getinfo(curl.INFO_CONTENT_TYPE), nil)  -- the server sends none
        eq(c:getinfo(curl.INFO_COOKIELIST), nil)
        check(c:getinfo(curl.INFO_TOTAL_TIME) > 0, "total time")

        c:setopt(curl.OPT_URL, base .. "/slow?3")
        c:setopt(curl.OPT_TIMEOUT, 1)
        local ok, text, code = c:perform()
        eq(ok, nil); eq(code, curl.OPERATION_TIMEOUTED); eq(type(text), "string")
        c:setopt(curl.OPT_TIMEOUT, 0)

        c:setopt(curl.OPT_COOKIEFILE, "")
        c:setopt(curl.OPT_URL, base .. "/cookies")
        eq(c:perform(), true)
        local cookies = c:getinfo(curl.INFO_COOKIELIST)
        eq(#cookies, 2)
        check(string.find(cookies[1], "\tfirst\t1$") and string.find(cookies[2], "\tsecond\t2$"), cookies[1])
        c:close()
        ''')

    def test_getinfo_ranges(self):
        self.lua(r'''
        local c = curl.new()
        c:setopt(curl.OPT_WRITEFUNCTION, function(_, s) return #s end)
        c:setopt(curl.OPT_URL, base .. "/hello")
        eq(c:perform(), true)
        local cases = {
          {curl.INFO_EFFECTIVE_URL, "string"}, {curl.INFO_RESPONSE_CODE, "number"},
          {curl.INFO_HEADER_SIZE, "number"}, {curl.INFO_SIZE_DOWNLOAD, "number"},
          {curl.INFO_CONTENT_LENGTH_DOWNLOAD, "number"}, {curl.INFO_PRIVATE, "nil"},
          {curl.INFO_RESPONSE_CODE + 0.7, "number"},
        }
        each(cases, function(case) eq(type(c:getinfo(case[1])), case[2]) end)
        eq(c:getinfo(curl.INFO_SIZE_DOWNLOAD), 5)
        -- the 64-bit sizes and the texts libcurl added since
        eq(c:getinfo(curl.INFO_SIZE_DOWNLOAD_T), 5)
        eq(c:getinfo(curl.INFO_PRIMARY_IP), "127.0.0.1")
        eq(c:getinfo(curl.INFO_EFFECTIVE_METHOD), "GET")
        local engines = c:getinfo(curl.INFO_SSL_ENGINES)
        check(engines == nil or type(engines[1]) == "string", "engines")
        -- outside the ranges, and the pointer answers above the list range, are not asked
        for _, n in ipairs({0, 5, -1, 0x100000, 0x400022, 0x40002D, 0x500000 + 44, 0x700000 + 8}) do
          local value, text = c:getinfo(n)
          eq(value, nil); eq(text, "Invalid CURLINFO number: " .. string.format("%d", n))
        end
        -- in range but unknown to libcurl: its own answer
        local value, text, code = c:getinfo(0x2000FF)
        eq(value, nil); eq(code, 48); eq(text, "An unknown option was passed in to libcurl")
        c:close()
        ''')

    def test_escape_and_unescape(self):
        self.lua(r'''
        local cases = {
          {curl.escape, "a b", "a%20b"}, {curl.escape, "a\0b", "a%00b"}, {curl.escape, 12, "12"},
          {curl.escape, "", ""}, {curl.escape, "~-._", "~-._"},
          {curl.unescape, "a%20b", "a b"}, {curl.unescape, "a%00b", "a"}, {curl.unescape, "%41%42", "AB"},
          {curl.unescape, "a\0b", "a"},
        }
        each(cases, function(case) eq(case[1](case[2]), case[3]) end)
        ''')


class Callbacks(CurlCase):
    def test_write_and_header_results(self):
        self.lua(r'''
        local c = curl.new()
        c:setopt(curl.OPT_URL, base .. "/hello")
        local cases = {
          {"returns nothing", function() end, curl.WRITE_ERROR},
          {"raises", function() error("from the callback") end, curl.WRITE_ERROR},
          {"returns a string", function() return "x" end, curl.WRITE_ERROR},
          {"returns one too few", function(_, s) return #s - 1 end, curl.WRITE_ERROR},
          {"returns a negative", function() return -1 end, curl.WRITE_ERROR},
          {"returns the length", function(_, s) return #s end, nil},
          {"returns the length with a fraction", function(_, s) return #s + 0.5 end, nil},
        }
        for _, kind in ipairs({"WRITEFUNCTION", "HEADERFUNCTION"}) do
          local k = curl.new()
          k:setopt(curl.OPT_URL, base .. "/hello")
          k:setopt(curl.OPT_WRITEFUNCTION, function(_, s) return #s end)
          each(cases, function(case)
            eq(k:setopt(curl["OPT_" .. kind], case[2]), true)
            local ok, text, code = k:perform()
            eq(code, case[3], kind .. " " .. case[1])
            if code then eq(ok, nil); eq(type(text), "string") else eq(ok, true) end
          end)
          k:close()
        end
        local headers = {}
        c:setopt(curl.OPT_WRITEFUNCTION, function(_, s) return #s end)
        c:setopt(curl.OPT_HEADERFUNCTION, function(_, s) table.insert(headers, s); return #s end)
        eq(c:perform(), true)
        eq(headers[1], "HTTP/1.1 200 OK\r\n")
        eq(headers[#headers], "\r\n")
        c:close()
        ''')

    def test_large_body_through_the_write_callback(self):
        self.lua(r'''
        local c = curl.new()
        c:setopt(curl.OPT_URL, base .. "/big/3000000")
        eq(c:setopt(curl.OPT_BUFFERSIZE, 65536), true)
        local f = assert(io.open(files .. "/download", "wb"))
        local largest, count = 0, 0
        c:setopt(curl.OPT_WRITEDATA, f)
        c:setopt(curl.OPT_WRITEFUNCTION, function(file, s)
          largest = math.max(largest, #s)
          count = count + 1
          file:write(s)
          return #s
        end)
        eq(c:perform(), true)
        f:close()
        -- libcurl hands over at most 16 KiB a call, whatever its buffer size
        eq(largest, 16384)
        check(count >= 3000000 / 16384, "chunks")
        eq(c:getinfo(curl.INFO_SIZE_DOWNLOAD), 3000000)
        c:close()
        ''')
        with open(os.path.join(self.tmp, "download"), "rb") as f:
            self.assertEqual(f.read(), curl_servers.pattern(3000000))

    def test_collector_during_bulk_transfers(self):
        # kvx runs the collector itself during a bulk transfer: the heap stays bounded with a
        # write function that makes garbage of its own, and with a bulk transfer run inside
        # another's callback (each far larger than the bound), and the collector runs on its
        # own again afterwards.
        self.lua(r'''
        local highest, inner_done = 0, false
        local function note() highest = math.max(highest, collectgarbage("count")) end
        local inner = curl.new()
        inner:setopt(curl.OPT_URL, base .. "/random/60000000")
        inner:setopt(curl.OPT_WRITEFUNCTION, function(_, s) note() return #s end)
        local c, received = curl.new(), 0
        c:setopt(curl.OPT_URL, base .. "/big/30000000")
        c:setopt(curl.OPT_WRITEFUNCTION, function(_, s)
          note()
          received = received + #s
          -- Well into the outer transfer, which paces the collector by then.
          if not inner_done and received > 4 * 1048576 then
            inner_done = true
            eq(inner:perform(), true)
          end
          return #s
        end)
        eq(c:perform(), true)
        check(inner_done, "inner transfer")
        check(highest < 24 * 1024, "heap during the nested transfers: " .. highest .. " KiB")

        -- Some 1.5 MiB of small tables per chunk: 300 MiB in all.
        highest = 0
        c:setopt(curl.OPT_URL, base .. "/big/4000000")
        c:setopt(curl.OPT_WRITEFUNCTION, function(_, s)
          for i = 1, 20000 do local t = {i} end
          note()
          return #s
        end)
        eq(c:perform(), true)
        check(highest < 24 * 1024, "heap with a write function's garbage: " .. highest .. " KiB")

        for i = 1, 200 do local s = string.rep("x", 262144) .. i end  -- 50 MiB of garbage
        check(collectgarbage("count") < 24 * 1024, "collector after the transfers")
        c:close()
        inner:close()
        ''')

    def test_callback_data_of_every_type(self):
        self.lua(r'''
        local c = curl.new()
        c:setopt(curl.OPT_URL, base .. "/hello")
        local seen
        c:setopt(curl.OPT_WRITEFUNCTION, function(data, s) seen = data; return #s end)
        local t, co = {}, coroutine.create(function() end)
        local cases = {
          {"tag", "tag"}, {7.5, 7}, {-7.5, -7}, {t, t}, {true, true}, {false, false}, {print, print},
          {co, co}, {io.stdout, io.stdout}, {3e10, -64771072},
        }
        each(cases, function(case)
          eq(c:setopt(curl.OPT_WRITEDATA, case[1]), true)
          collectgarbage("collect")
          eq(c:perform(), true)
          eq(seen, case[2], tostring(case[1]))
        end)
        eq(c:setopt(curl.OPT_WRITEDATA, nil), true)
        c:perform()
        eq(seen, nil)
        -- data set before its function reaches the function once it is set
        local d = curl.new()
        d:setopt(curl.OPT_URL, base .. "/hello")
        eq(d:setopt(curl.OPT_HEADERDATA, "early"), true)
        eq(d:setopt(curl.OPT_READDATA, "unused"), true)
        d:setopt(curl.OPT_WRITEFUNCTION, function(_, s) return #s end)
        eq(d:perform(), true)  -- libcurl's own handlers never see our data
        d:setopt(curl.OPT_HEADERFUNCTION, function(data, s) seen = data; return #s end)
        eq(d:perform(), true)
        eq(seen, "early")
        d:close()
        c:close()
        ''')

    def test_data_without_its_function_leaves_libcurl_its_own_streams(self):
        # libcurl's default handlers take their data for a C stream and would crash on ours:
        # stored only, the upload comes from standard input and the answer goes to standard
        # output, headers included nowhere.
        rc, out, err = self.run_code(r'''
        local c = curl.new()
        c:setopt(curl.OPT_URL, __argv[1] .. "/echo")
        c:setopt(curl.OPT_UPLOAD, true)
        for _, option in ipairs({"WRITEDATA", "READDATA", "HEADERDATA", "IOCTLDATA"}) do
          assert(c:setopt(curl["OPT_" .. option], "ours") == true, option)
        end
        assert(c:perform() == true)
        assert(c:getinfo(curl.INFO_RESPONSE_CODE) == 200)
        print("|PASS")
        ''', self.http.url(""), stdin=b"from standard input")
        self.assertEqual((rc, out, err), (0, b"from standard input|PASS\n", b""))
        self.assertEqual([r["body"] for r in self.requests("/echo")], [b"from standard input"])

    def test_read_callback_uploads(self):
        self.lua(r'''
        local c = curl.new()
        c:setopt(curl.OPT_URL, base .. "/upload")
        c:setopt(curl.OPT_WRITEFUNCTION, function(_, s) return #s end)
        c:setopt(curl.OPT_UPLOAD, true)
        local function pieces(list)
          local i = 0
          return function(data, wanted)
            check(data == "src" and wanted > 0, "read arguments")
            i = i + 1
            return list[i]
          end
        end
        c:setopt(curl.OPT_READDATA, "src")
        eq(c:setopt(curl.OPT_READFUNCTION, pieces({"part one,", "\0zero\0", 42})), true)
        eq(c:perform(), true)
        -- a result longer than libcurl asked for stops the upload instead of cutting it
        c:setopt(curl.OPT_READFUNCTION, function(_, wanted) return string.rep("x", wanted + 1) end)
        local ok, text, code = c:perform()
        eq(ok, nil); eq(code, curl.ABORTED_BY_CALLBACK)
        -- an error does not end the upload as if it were complete
        c:setopt(curl.OPT_READFUNCTION, function() error("no more") end)
        ok, text, code = c:perform()
        eq(ok, nil); eq(code, curl.ABORTED_BY_CALLBACK)
        c:close()
        ''')
        bodies = [r["body"] for r in self.requests("/upload")]
        self.assertEqual(bodies[0], b"part one,\0zero\x0042")
        self.assertEqual(len(bodies), 1, "the aborted uploads must not reach the server complete")

    def test_progress_and_ioctl(self):
        self.lua(r'''
        local c = curl.new()
        c:setopt(curl.OPT_URL, base .. "/big/100000")
        c:setopt(curl.OPT_WRITEFUNCTION, function(_, s) return #s end)
        c:setopt(curl.OPT_NOPROGRESS, false)
        local calls, args = 0
        c:setopt(curl.OPT_PROGRESSDATA, "p")
        c:setopt(curl.OPT_PROGRESSFUNCTION, function(...) calls = calls + 1; args = arg; return 0 end)
        eq(c:perform(), true)
        check(calls > 0, "progress calls")
        eq(args.n, 5); eq(args[1], "p"); eq(args[2], 100000); eq(args[3], 100000)
        for _, result in ipairs({1, -1, "error"}) do
          c:setopt(curl.OPT_PROGRESSFUNCTION, function()
            if result == "error" then error("stop") end
            return result
          end)
          local ok, text, code = c:perform()
          eq(ok, nil); eq(code, curl.ABORTED_BY_CALLBACK, tostring(result))
        end
        -- ioctl: libcurl asks to restart the upload when a redirect sends it again
        local u = curl.new()
        u:setopt(curl.OPT_URL, base .. "/redirect")
        u:setopt(curl.OPT_WRITEFUNCTION, function(_, s) return #s end)
        u:setopt(curl.OPT_UPLOAD, true)
        u:setopt(curl.OPT_FOLLOWLOCATION, true)
        u:setopt(curl.OPT_UNRESTRICTED_AUTH, true)
        u:setopt(curl.OPT_INFILESIZE, 4)
        u:setopt(curl.OPT_READFUNCTION, function(_, wanted) return "body" end)
        local commands = {}
        u:setopt(curl.OPT_IOCTLDATA, "io")
        local restart = curl.IOE_OK
        u:setopt(curl.OPT_IOCTLFUNCTION, function(data, command)
          table.insert(commands, data .. command)
          if restart == "error" then error("cannot rewind") end
          return restart
        end)
        u:perform()
        eq(commands[1], "io" .. curl.IOCMD_RESTARTREAD)
        for _, answer in ipairs({curl.IOE_FAILRESTART, "error"}) do
          restart = answer
          local ok, text, code = u:perform()
          eq(ok, nil); eq(code, curl.SEND_FAIL_REWIND, tostring(answer))
        end
        u:close()
        c:close()
        ''')

    def test_object_used_inside_its_own_callback(self):
        self.lua(r'''
        local c = curl.new()
        c:setopt(curl.OPT_URL, base .. "/hello")
        local inside
        local cases = {
          {"setopt", function() c:setopt(curl.OPT_URL, "http://127.0.0.1:1/") end},
          {"close", function() c:close() end},
          {"perform", function() c:perform() end},
          {"copy", function() curl.new(c) end},
        }
        each(cases, function(case)
          c:setopt(curl.OPT_WRITEFUNCTION, function(_, s)
            local ok, err = pcall(case[2])
            inside = err
            return #s
          end)
          eq(c:perform(), true)
          check(string.find(inside, "attempt to change curl object inside its own transfer", 1, true), inside)
        end)
        -- getinfo is fine inside, and a finaliser called by hand is ignored there
        local code
        c:setopt(curl.OPT_WRITEFUNCTION, function(_, s)
          code = c:getinfo(curl.INFO_RESPONSE_CODE)
          getmetatable(c).__gc(c)
          return #s
        end)
        eq(c:perform(), true)
        eq(code, 200)
        eq(c:perform(), true)
        eq(c:close(), true)
        ''')

    def test_callbacks_run_in_the_performing_thread(self):
        # The object is made in a coroutine that is finished and collected before the transfer.
        self.lua(r'''
        local c
        local co = coroutine.create(function()
          c = curl.new()
          c:setopt(curl.OPT_URL, base .. "/hello")
          c:setopt(curl.OPT_WRITEFUNCTION, function(_, s) return #s end)
        end)
        assert(coroutine.resume(co))
        co = nil
        collectgarbage("collect")
        collectgarbage("collect")
        eq(c:perform(), true)
        -- and a transfer run inside a coroutine calls back there
        local running
        c:setopt(curl.OPT_WRITEFUNCTION, function(_, s) running = coroutine.running(); return #s end)
        local inner = coroutine.create(function() return c:perform() end)
        local ok, result = coroutine.resume(inner)
        eq(result, true)
        check(running == inner, "callback thread")
        c:close()
        ''')


class Copies(CurlCase):
    def test_copy_uses_the_source_callbacks_and_lists(self):
        self.lua(r'''
        local calls = {}
        local c = curl.new()
        c:setopt(curl.OPT_URL, base .. "/headers")
        c:setopt(curl.OPT_HTTPHEADER, "X-Source: 1")
        c:setopt(curl.OPT_POSTFIELDS, "from source")
        c:setopt(curl.OPT_WRITEDATA, "c data")
        c:setopt(curl.OPT_WRITEFUNCTION, function(data, s) table.insert(calls, data); return #s end)
        local d = curl.new(c)
        eq(d:perform(), true)
        eq(calls[1], "c data")
        -- the source closed and collected: the copy still has what its handle points at
        c:close()
        c = nil
        collectgarbage("collect")
        eq(d:perform(), true)
        eq(calls[2], "c data")
        -- a copy of the copy, then the middle one closed
        local e = curl.new(d)
        d:close()
        collectgarbage("collect")
        eq(e:perform(), true)
        eq(calls[3], "c data")
        -- own data without an own function: still the source's function and data
        eq(e:setopt(curl.OPT_WRITEDATA, "e data"), true)
        eq(e:perform(), true)
        eq(calls[4], "c data")
        -- once the copy's own function is set, its own slots are used
        eq(e:setopt(curl.OPT_WRITEFUNCTION, function(data, s) table.insert(calls, "own " .. data); return #s end), true)
        eq(e:setopt(curl.OPT_HTTPHEADER, "X-Copy: 2"), true)
        eq(e:perform(), true)
        eq(calls[5], "own e data")
        e:close()
        -- a copy of a closed object is closed too
        local f = curl.new(e)
        raises("attempt to use closed curl object", function() f:perform() end)
        -- anything else than an object counts as no source
        local g = curl.new(nil)
        eq(g:close(), true)
        g = curl.new({})
        eq(g:close(), true)
        ''')
        sent = [[h for h in r["headers"] if h[0].startswith("X-")] + [r["body"]] for r in self.requests("/headers")]
        source = [("X-Source", "1"), b"from source"]
        self.assertEqual(sent, [source, source, source, source, [("X-Copy", "2"), b"from source"]])

    def test_objects_left_to_the_collector(self):
        # Objects whose callbacks refer to themselves, copies and sources dropped in any order:
        # the state's close finalises them all (ASan reports any leak or invalid access).
        self.lua(r'''
        for i = 1, 20 do
          local c = curl.new()
          c:setopt(curl.OPT_URL, base .. "/hello")
          c:setopt(curl.OPT_HTTPHEADER, "A: " .. i)
          c:setopt(curl.OPT_WRITEDATA, c)
          c:setopt(curl.OPT_WRITEFUNCTION, function(self, s) check(self == c); return #s end)
          local d = curl.new(c)
          if i % 2 == 0 then c:close() end
          eq(d:perform(), true)
          if i % 3 == 0 then d:close() end
        end
        collectgarbage("collect")
        ''')


def public_key_pin(certificate_or_key, is_key=False):
    """libcurl's pin of a public key: "sha256//" and the Base64 of its DER digest."""
    if is_key:
        public = subprocess.run(["openssl", "pkey", "-in", certificate_or_key, "-pubout"], check=True,
                                capture_output=True).stdout
    else:
        public = subprocess.run(["openssl", "x509", "-in", certificate_or_key, "-pubkey", "-noout"], check=True,
                                capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=public, check=True,
                         capture_output=True).stdout
    import base64
    import hashlib
    return "sha256//" + base64.b64encode(hashlib.sha256(der).digest()).decode()


class DescribedOptions(CurlCase):
    """Options beyond the fixed table, converted by the type libcurl gives them, and the
    failure texts libcurl writes down."""

    def test_options_described_by_libcurl(self):
        # Each option libcurl names has its key with libcurl's number, aliases under their own
        # names; the fixed table keeps its values.
        beyond = described_beyond_the_table()
        self.assertTrue({"PINNEDPUBLICKEY", "TCP_KEEPALIVE", "USE_SSL", "ACCEPT_ENCODING", "FILE"}
                        <= {name for name, _ in beyond}, beyond)
        self.lua("local described = {%s}\n" % ", ".join("{%r, %d}" % item for item in beyond) + r'''
        -- read before any other use of the library: the first read binds it
        eq(curl.OPT_PINNEDPUBLICKEY, 10230)
        for _, option in ipairs(described) do eq(curl["OPT_" .. option[1]], option[2], option[1]) end
        local fixed = {OPT_SSLVERSION = 32, OPT_HTTP_VERSION = 84, OPT_FTP_SSL = 119, OPT_ENCODING = 10102,
          OPT_SOURCE_URL = -3335, OPT_WRITEDATA = 10001, OPT_POSTFIELDS = 10015, SSLVERSION_TLSv1 = 1}
        for k, v in pairs(fixed) do eq(curl[k], v, k) end
        local values = {SSLVERSION_TLSv1_2 = 6, SSLVERSION_MAX_TLSv1_2 = 6 * 65536, HTTP_VERSION_2_0 = 3,
          INFO_SIZE_DOWNLOAD_T = 0x600008, INFO_PRIMARY_IP = 0x100020, INFO_SCHEME = 0x100031}
        for k, v in pairs(values) do eq(curl[k], v, k) end
        eq(curl.OPT_NO_SUCH_OPTION, nil)
        ''')

    def test_values_by_libcurl_type(self):
        # long (numbers and booleans), curl_off_t, string, string list (a table, kept while
        # libcurl holds it) and blob (copied), each through a transfer that needs it.
        port = self.http.server_address[1]
        with open(self.certs["ca.pem"]) as f:
            ca = f.read()
        self.lua("local ca_text, port = %r, %d\n" % (ca, port) + r'''
        local c = curl.new()
        local body = ""
        eq(c:setopt(curl.OPT_WRITEFUNCTION, function(_, s) body = body .. s; return #s end), true)
        eq(c:setopt(curl.OPT_TCP_KEEPALIVE, true), true)
        eq(c:setopt(curl.OPT_TCP_KEEPIDLE, 30.7), true)
        eq(c:setopt(curl.OPT_HTTP_VERSION, curl.HTTP_VERSION_1_1), true)
        eq(c:setopt(curl.OPT_MAX_RECV_SPEED_LARGE, 1e9), true)
        eq(c:setopt(curl.OPT_DEFAULT_PROTOCOL, "http"), true)
        eq(c:setopt(curl.OPT_RESOLVE, {"kvx.test:" .. port .. ":127.0.0.1"}), true)
        collectgarbage("collect")
        eq(c:setopt(curl.OPT_URL, "kvx.test:" .. port .. "/hello"), true)
        eq(c:perform(), true)
        eq(body, "hello")
        eq(c:getinfo(curl.INFO_SCHEME), "HTTP")
        -- the CA as a blob built at run time and dropped: libcurl holds its own copy
        eq(c:setopt(curl.OPT_CAINFO_BLOB, ca_text:sub(1, 10) .. ca_text:sub(11)), true)
        eq(c:setopt(curl.OPT_CAINFO, nil), true)
        eq(c:setopt(curl.OPT_CAPATH, nil), true)
        collectgarbage("collect")
        body = ""
        eq(c:setopt(curl.OPT_URL, tls .. "/hello"), true)
        eq(c:perform(), true)
        eq(body, "hello")
        -- nil drops a blob, after which the test CA is unknown again
        eq(c:setopt(curl.OPT_CAINFO_BLOB, nil), true)
        eq(c:setopt(curl.OPT_FRESH_CONNECT, true), true)
        local ok, text, code = c:perform()
        eq(ok, nil); eq(code, 60)
        c:close()
        ''')

    def test_wrong_types_and_refused_options(self):
        self.lua(r'''
        local c = curl.new()
        local cases = {
          {"bad argument #2 to 'setopt' (number or boolean expected, got table)", curl.OPT_TCP_KEEPALIVE, {}},
          {"bad argument #2 to 'setopt' (number or boolean expected, got string)", curl.OPT_TCP_KEEPALIVE, "x"},
          {"bad argument #2 to 'setopt' (number expected, got boolean)", curl.OPT_MAX_RECV_SPEED_LARGE, true},
          {"bad argument #2 to 'setopt' (string expected, got boolean)", curl.OPT_PINNEDPUBLICKEY, true},
          {"bad argument #2 to 'setopt' (string expected, got table)", curl.OPT_CAINFO_BLOB, {}},
          {"bad argument #2 to 'setopt' (table of strings expected)", curl.OPT_RESOLVE, {"a", {}}},
          {"bad argument #2 to 'setopt' (string expected, got boolean)", curl.OPT_RESOLVE, true},
          {"option OPT_DEBUGFUNCTION cannot be set from a script", curl.OPT_DEBUGFUNCTION, print},
          {"option OPT_XFERINFOFUNCTION cannot be set from a script", curl.OPT_XFERINFOFUNCTION, print},
          {"option OPT_COPYPOSTFIELDS cannot be set from a script", curl.OPT_COPYPOSTFIELDS, "x"},
          {"option OPT_STDERR cannot be set from a script", curl.OPT_STDERR, io.stderr},
          {"option OPT_DEBUGDATA cannot be set from a script", curl.OPT_DEBUGDATA, "x"},
          {"option OPT_SHARE cannot be set from a script", curl.OPT_SHARE, nil},
        }
        each(cases, function(case) raises(case[1], function() c:setopt(case[2], case[3]) end) end)
        -- a number numeric strings count as numbers; the strings as arguments make a list too
        eq(c:setopt(curl.OPT_TCP_KEEPALIVE, "1"), true)
        eq(c:setopt(curl.OPT_RESOLVE, "a:1:127.0.0.1", "b:2:127.0.0.1"), true)
        eq(c:setopt(curl.OPT_RESOLVE, {}), true)
        c:close()
        ''')

    def test_pinned_public_key(self):
        pins = {"server": public_key_pin(self.certs["server.pem"]),
                "other": public_key_pin(os.path.join(self._certs_dir.name, "ca.key"), is_key=True)}
        self.lua("local ca, server_pin, other_pin = %r, %r, %r\n" % (self.certs["ca.pem"], pins["server"],
                                                                     pins["other"]) + r'''
        local c = curl.new()
        c:setopt(curl.OPT_WRITEFUNCTION, function(_, s) return #s end)
        c:setopt(curl.OPT_CAINFO, ca)
        c:setopt(curl.OPT_URL, tls .. "/hello")
        c:setopt(curl.OPT_FRESH_CONNECT, true)
        eq(c:setopt(curl.OPT_PINNEDPUBLICKEY, server_pin), true)
        eq(c:perform(), true)
        eq(c:setopt(curl.OPT_PINNEDPUBLICKEY, other_pin), true)
        local ok, text, code = c:perform()
        eq(ok, nil); eq(code, 90); eq(code, curl.SSL_PINNEDPUBKEYNOTMATCH or 90)
        check(string.find(text, "pinned", 1, true) or string.find(text, "public key", 1, true), text)
        -- both pins, one matching
        eq(c:setopt(curl.OPT_PINNEDPUBLICKEY, other_pin .. ";" .. server_pin), true)
        eq(c:perform(), true)
        c:close()
        ''')

    def test_tls_version_range(self):
        import ssl
        modern = curl_servers.Server(curl_servers.tls_context(self.certs, minimum=ssl.TLSVersion.TLSv1_3))
        try:
            self.lua("local ca, modern = %r, %r\n" % (self.certs["ca.pem"], modern.url("/hello", "https")) + r'''
            local c = curl.new()
            c:setopt(curl.OPT_WRITEFUNCTION, function(_, s) return #s end)
            c:setopt(curl.OPT_CAINFO, ca)
            c:setopt(curl.OPT_URL, modern)
            c:setopt(curl.OPT_FRESH_CONNECT, true)
            -- at most TLS 1.2 against a server that wants 1.3 at least
            eq(c:setopt(curl.OPT_SSLVERSION, curl.SSLVERSION_TLSv1_0 + curl.SSLVERSION_MAX_TLSv1_2), true)
            local ok, text, code = c:perform()
            eq(ok, nil); eq(code, curl.SSL_CONNECT_ERROR); eq(type(text), "string")
            eq(c:setopt(curl.OPT_SSLVERSION, curl.SSLVERSION_TLSv1_2 + curl.SSLVERSION_MAX_TLSv1_3), true)
            eq(c:perform(), true)
            c:close()
            ''')
        finally:
            modern.stop()

    def test_failure_texts_from_libcurl(self):
        self.lua(r'''
        local c = curl.new()
        c:setopt(curl.OPT_WRITEFUNCTION, function(_, s) return #s end)
        c:setopt(curl.OPT_FAILONERROR, true)
        c:setopt(curl.OPT_URL, base .. "/missing")
        local ok, text, code = c:perform()
        eq(ok, nil); eq(text, "The requested URL returned error: 404"); eq(code, curl.HTTP_RETURNED_ERROR)
        -- each transfer says its own failure, not an earlier one
        c:setopt(curl.OPT_URL, "http://127.0.0.1:1/")
        ok, text, code = c:perform()
        eq(ok, nil); eq(code, curl.COULDNT_CONNECT)
        check(string.find(text, "127.0.0.1 port 1", 1, true), text)
        c:setopt(curl.OPT_URL, base .. "/hello")
        eq(c:perform(), true)
        -- without a text of libcurl's: the code's text
        c:setopt(curl.OPT_WRITEFUNCTION, function(_, s) return 0 end)
        ok, text, code = c:perform()
        eq(ok, nil); eq(code, curl.WRITE_ERROR); eq(type(text), "string")
        -- a copy writes its failures into its own place, which outlives its source
        c:setopt(curl.OPT_WRITEFUNCTION, function(_, s) return #s end)
        c:setopt(curl.OPT_URL, base .. "/status/500")
        local d = curl.new(c)
        c:close()
        c = nil
        collectgarbage("collect")
        ok, text, code = d:perform()
        eq(ok, nil); eq(text, "The requested URL returned error: 500"); eq(code, curl.HTTP_RETURNED_ERROR)
        d:close()
        ''')


class UrlPost(CurlCase):
    def test_status_and_failure_texts(self):
        self.lua(r'''
        local cases = {
          {"/echo", true, "x=1", 0, 200}, {"/status/201", true, "status", 0, 201},
          {"/missing", true, "not found", 0, 404},
        }
        each(cases, function(case)
          local ok, body, code, status = curl.url_post(base .. case[1], "x=1")
          eq(ok, case[2]); eq(body, case[3]); eq(code, case[4]); eq(status, case[5])
        end)
        local ok, text, code, status = curl.url_post("http://127.0.0.1:1/", "x")
        eq(ok, nil); eq(code, curl.COULDNT_CONNECT); eq(status, 0)
        check(string.find(text, "127.0.0.1 port 1", 1, true), text)
        ''')

    def test_body_limit(self):
        self.lua(r'''
        local cases = {
          {5001, 5000, false}, {5000, 5000, true}, {0, 0, true}, {1, 0, false},
          {100000, 99999, false}, {100000, 100000, true},
        }
        each(cases, function(case)
          local ok, body, code, status = curl.url_post(base .. "/big/" .. case[1], "x", nil, nil, nil, case[2])
          if case[3] then
            eq(ok, true); eq(#body, case[1]); eq(code, 0)
          else
            eq(ok, nil); eq(code, curl.WRITE_ERROR)
            eq(body, "curl_url_post: the response body is larger than the limit of " .. case[2] .. " bytes")
          end
          eq(status, 200)
        end)
        -- without a limit of its own, 64 MiB
        local ok, text, code = curl.url_post(base .. "/big/" .. (64 * 1024 * 1024 + 1), "x")
        eq(ok, nil); eq(code, curl.WRITE_ERROR)
        eq(text, "curl_url_post: the response body is larger than the limit of 67108864 bytes")
        for _, limit in ipairs({-1, 2^53 + 2, 0/0, "x"}) do
          local ok, err = pcall(function() return curl.url_post(base .. "/echo", "x", nil, nil, nil, limit) end)
          eq(ok, false)
          check(string.find(err, "bad argument #6 to 'url_post'", 1, true), err)
        end
        ''')

    def test_http_posts(self):
        self.lua(r'''
        local cases = {
          {"x=1", "x=1"}, {"a\0b", "a\0b"}, {nil, ""}, {"", ""},
        }
        each(cases, function(case)
          local ok, body, code = curl.url_post(base .. "/echo", case[1])
          eq(ok, true); eq(body, case[2]); eq(code, 0)
        end)
        -- a body of several MiB, which grows the buffer many times
        local ok, body, code = curl.url_post(base .. "/big/5000000", "x")
        eq(ok, true); eq(#body, 5000000)
        local f = assert(io.open(files .. "/big", "wb"))
        f:write(body)
        f:close()
        ok, body, code = curl.url_post("http://127.0.0.1:1/", "x")
        eq(ok, nil); eq(code, curl.COULDNT_CONNECT); eq(type(body), "string")
        ok, body, code = curl.url_post(base .. "/slow?3", "x", nil, nil, 1.9)
        eq(ok, nil); eq(code, curl.OPERATION_TIMEOUTED)
        ''', stdin=b"must not be sent")
        posts = self.requests("/echo")
        self.assertEqual([r["body"] for r in posts], [b"x=1", b"a\0b", b"", b""])
        self.assertEqual({r["method"] for r in posts}, {"POST"})
        self.assertIn(("Content-Type", "application/x-www-form-urlencoded"), posts[0]["headers"])
        with open(os.path.join(self.tmp, "big"), "rb") as f:
            self.assertEqual(f.read(), curl_servers.pattern(5000000))

    def test_body_buffer_out_of_memory(self):
        # The sanitizers bring their own allocator, which a preloaded one cannot stand in for.
        if os.environ.get("KVX_SANITIZED") == "1":
            self.skipTest("allocation faults are injected in the plain build only")
        env = {"LD_PRELOAD": os.environ["KVX_MALLOC_FAULT"], "KVX_FAIL_PROGRAM_MALLOC_OF": "4096"}
        self.lua(r'''
        local ok, err = pcall(curl.url_post, base .. "/echo", "x")
        eq(ok, false); eq(err, "curl_url_post: out of memory!")
        ''', env=env, program=os.environ["KVX_INTERPOSABLE_BIN"])
        self.assertEqual(self.requests("/echo"), [], "nothing is sent")

    def test_https_verification_and_client_certificate(self):
        self.lua("local ca, client, mutual = %r, %r, %r\n" % (
            self.certs["ca.pem"], self.certs["client-with-key.pem"], self.mutual.url("", "https")) + r'''
        local ok, body, code = curl.url_post(tls .. "/echo", "x=1")
        eq(ok, nil); eq(code, 60)  -- the test CA is in no default store
        ok, body, code = curl.url_post(tls .. "/echo", "x=1", ca)
        eq(ok, true); eq(body, "x=1"); eq(code, 0)
        ok, body, code = curl.url_post(tls .. "/echo", "x=1", "")  -- empty: the default store
        eq(ok, nil); eq(code, 60)
        ok, body, code = curl.url_post(mutual .. "/echo", "y=2", ca, client)
        eq(ok, true); eq(body, "y=2")
        ok, body, code = curl.url_post(mutual .. "/echo", "y=2", ca)
        eq(ok, nil)
        check(code == curl.RECV_ERROR or code == curl.SSL_CONNECT_ERROR or code == curl.SEND_ERROR, code)
        ''')


class Loading(KvxTestCase):
    """How the library finds and binds libcurl, seen in the log of a kvx copy in a folder of
    the test's own."""

    def setUp(self):
        super().setUp()
        self.program = os.path.join(self.tmp, "bin", "kvx")
        os.makedirs(os.path.dirname(self.program))
        shutil.copy2(KVX, self.program)
        os.makedirs(os.path.join(self.tmp, "nvlog"))

    def run_logged(self, code, env=None, wrapper=()):
        env = dict(env or {}, TEMP=self.tmp, USE_CLEARTEXT_LOG=cleartext_switch())
        self.module('dofile(os.getenv("KVX_TESTLIB"))\n' + code)
        full_env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "LOCALAPPDATA")}
        full_env.update(env)
        proc = subprocess.run([*wrapper, self.program, "m.kvx"], cwd=self.tmp, env=full_env,
                              capture_output=True, timeout=60)
        logs = glob.glob(os.path.join(self.tmp, "nvlog", "*.log.bin"))
        text = ""
        if logs:
            with open(logs[0], "rb") as f:
                text = f.read()[16:].decode(errors="replace")
        return proc.returncode, proc.stdout, proc.stderr, re.findall(r"^\[\d+,\d+\] (.*)$", text, re.M)

    def beside(self, source):
        os.symlink(source, os.path.join(self.tmp, "bin", "norvcurl.so"))

    def test_own_folder_library_is_bound_at_first_use(self):
        self.beside(SYSTEM_CURL)
        rc, out, err, lines = self.run_logged(r'''
        local function mapped()
          local f = assert(io.open("/proc/self/maps"))
          local maps = f:read("*a")
          f:close()
          return string.find(maps, "libcurl", 1, true) ~= nil
        end
        check(curl ~= nil and not mapped(), "not loaded before first use")
        print(curl.escape("a b"))
        check(mapped(), "loaded at first use")
        ''')
        self.assertEqual((rc, err, out), (0, b"", b"a%20b\n"))
        folder = os.path.join(self.tmp, "bin") + "/"
        path = folder + "norvcurl.so"
        start = lines.index("luaopen_curl()")
        self.assertEqual(lines[start:start + 7], [
            "luaopen_curl()",
            "luaopen_curl(): loading libcurl",
            'luaopen_curl(): current module path: "%s"' % self.program,
            'luaopen_curl(): current directory: "%s"' % self.tmp,
            'luaopen_curl(): setting current folder to: "%s"' % folder,
            'luaopen_curl(): looking for module handle: "%s"' % path,
            'luaopen_curl(): loading module: "%s"' % path,
        ])
        handle = re.match(r"luaopen_curl: handle '\"%s\"' (0x[0-9a-f]+)$" % re.escape(path), lines[start + 7])
        self.assertTrue(handle, lines[start + 7])
        self.assertEqual(lines[start + 8], 'luaopen_curl(): setting current folder back to: "%s"' % self.tmp)
        self.assertEqual(lines[start + 9], "luaopen_curl: handle '\"norvcurl.so\"': %s" % handle.group(1))
        self.assertEqual(lines[start + 10], "luaopen_curl: lib curl entries:")
        names = ["curl_global_init", "curl_easy_init", "curl_easy_getinfo", "curl_easy_setopt", "curl_easy_perform",
                 "curl_easy_cleanup", "curl_easy_duphandle", "curl_escape", "curl_unescape", "curl_slist_free_all",
                 "curl_easy_strerror", "curl_slist_append", "curl_version"]
        for name, line in zip(names, lines[start + 11:start + 24]):
            self.assertRegex(line, r"^%s: 0x[0-9a-f]+$" % name)
        self.assertNotIn("luaopen_curl: at least a curl entry point was undefined", lines)

    def test_library_already_loaded_is_not_loaded_again(self):
        self.beside(SYSTEM_CURL)
        path = os.path.join(self.tmp, "bin", "norvcurl.so")
        # ASan wants its runtime first among the preloaded libraries; the order is harmless here.
        env = {"LD_PRELOAD": path, "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"}
        rc, out, err, lines = self.run_logged('print(curl.escape("a b"))', env=env)
        self.assertEqual((rc, err, out), (0, b"", b"a%20b\n"))
        looking = lines.index('luaopen_curl(): looking for module handle: "%s"' % path)
        self.assertRegex(lines[looking + 1], r"^luaopen_curl: handle '\"%s\"' 0x[0-9a-f]+$" % re.escape(path))
        self.assertFalse([line for line in lines if "loading module" in line], lines)

    def test_bare_name_through_the_loader(self):
        folder = os.path.join(self.tmp, "libs")
        os.makedirs(folder)
        os.symlink(SYSTEM_CURL, os.path.join(folder, "norvcurl.so"))
        rc, out, err, lines = self.run_logged('print(curl.unescape("%41"))', env={"LD_LIBRARY_PATH": folder})
        self.assertEqual((rc, err, out), (0, b"", b"A\n"))
        self.assertIn('luaopen_curl(): looking for module handle: "norvcurl.so"', lines)
        self.assertRegex("\n".join(lines), r"luaopen_curl: handle '\"norvcurl.so\"': 0x[0-9a-f]+\n")
        self.assertNotIn('luaopen_curl(): looking for module handle: "libcurl.so.4"', lines)

    def test_older_libcurl_leaves_the_fixed_tables_as_they_are(self):
        # A libcurl that describes no options (older than 7.73, or one that finds none): the
        # names beyond the fixed tables are missing, and nothing says so.
        for standin in ("KVX_CURL_OLD", "KVX_CURL_UNDESCRIBED"):
            with self.subTest(standin):
                self.check_fixed_tables_only(os.environ[standin])

    def check_fixed_tables_only(self, standin):
        path = os.path.join(self.tmp, "bin", "norvcurl.so")
        if os.path.lexists(path):
            os.remove(path)
        self.beside(standin)
        rc, out, err, lines = self.run_logged(r'''
        eq(curl.OPT_PINNEDPUBLICKEY, nil)
        eq(curl._CURLVERSION, "stand-in")
        local keys = 0
        for k, v in pairs(curl) do keys = keys + 1 end
        eq(keys, 68 + 113 + 71 + 30 - 1 + 4 + 6, "keys")
        eq(curl.OPT_SSLVERSION, 32); eq(curl.INFO_LASTSOCKET, 0x20001D)
        eq(curl.SSLVERSION_TLSv1_2, nil); eq(curl.INFO_SIZE_DOWNLOAD_T, nil)
        done()''')
        self.assertEqual((rc, err, out), (0, b"", b"PASS\n"))
        self.assertNotIn("luaopen_curl: at least a curl entry point was undefined", lines)

    def test_library_lacking_an_entry_point_leaves_curl_nil(self):
        self.beside(os.environ["KVX_CURL_MISSING_ENTRY"])
        rc, out, err, lines = self.run_logged('eq(curl, nil)\neq(type(bin), "table")\neq(type(der), "table")\ndone()')
        self.assertEqual((rc, err, out), (0, b"", b"PASS\n"))
        self.assertIn("curl_easy_getinfo: 0x0", lines)
        self.assertEqual(lines[-1], "luaopen_curl: at least a curl entry point was undefined")

    def without_system_curl(self):
        """A wrapper that runs kvx in a mount namespace of its own where libcurl's file is
        covered by an empty one, so that no name resolves to a usable libcurl."""
        if subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode != 0:
            self.skipTest("no user and mount namespaces here")
        empty = self.write("empty", b"")
        script = 'mount --bind "%s" "%s" && exec "$@"' % (empty, os.path.realpath(SYSTEM_CURL))
        return ("unshare", "-rm", "sh", "-c", script, "sh")

    def test_no_library_anywhere_leaves_curl_nil(self):
        rc, out, err, lines = self.run_logged('eq(curl, nil)\neq(type(compression), "table")\ndone()',
                                              wrapper=self.without_system_curl())
        self.assertEqual((rc, err, out), (0, b"", b"PASS\n"))
        self.assertEqual(lines[-3:], ['luaopen_curl(): loading module: "libcurl.so.4"',
                                      "luaopen_curl: handle '\"libcurl.so.4\"': 0x0", "luaopen_curl: no curl lib!"])

    def test_library_that_cannot_be_loaded_is_an_error_at_first_use(self):
        # Beside kvx a library with every entry point that needs one that is not there: found
        # at start-up, it fails to load at the first use, and nothing else can be loaded.
        self.beside(os.environ["KVX_CURL_UNLOADABLE"])
        rc, out, err, lines = self.run_logged(r'''
        check(curl ~= nil, "found at start-up")
        for _, use in ipairs({function() return curl.new() end, function() return curl._CURLVERSION end,
                              function() return curl.escape("x") end, function() return curl.url_post("x") end}) do
          raises("curl: libcurl cannot be loaded", use)
        end
        done()''', wrapper=self.without_system_curl())
        self.assertEqual((rc, err, out), (0, b"", b"PASS\n"))
        self.assertEqual(lines.count("luaopen_curl()"), 1, "the failed load is not repeated")
        self.assertEqual(lines[-1], "luaopen_curl: no curl lib!")


if __name__ == "__main__":
    unittest.main()
