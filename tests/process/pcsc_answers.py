"""The answers of a PC/SC library where the simulated reader once differed from pcscd, asked
through ctypes with pcsc-lite's 64-bit types:

    pcsc_answers.py LIBRARY CARD_READER EMPTY_READER    prints them as JSON

CARD_READER holds a card that offers T=1; EMPTY_READER has none. EXPECTED is what
pcscd with the virtual reader and card answers (test_pcsc_stack checks that it still does);
test_simreader checks the simulated reader against it."""
import ctypes
import json
import sys
import threading
import time

PNP = "\\\\?PnP?\\Notification"
SHARED, DIRECT, T1, ANY, UNPOWER = 2, 3, 2, 3, 2

EXPECTED = {
    # A first look at the reader list with nothing to report waits like any other (no spinning).
    "pnp_unaware": ["8010000A", ["00000000"]],
    "unknown_reader": ["80100009", ["00000000"]],
    # The upper 16 bits count card events: the card was inserted once, the empty reader never.
    "readers_unaware": ["00000000", ["00010022", "00000012"]],
    "direct_connect_unused": ["00000000", 0],
    "direct_reconnect_unused": ["00000000", 0],
    "status": ["00000000", "00010034", T1],
    "reader_in_use": ["00000000", ["00010122"]],
    "direct_connect_in_use": ["00000000", T1],
    "end_by_other_handle": "8010000B",
    "end_without_transaction": "80100016",
    # While one handle holds the transaction, the others wait for it to end.
    "status_during_transaction": {"waited": True, "result": "00000000"},
    "connect_during_transaction": {"waited": True, "result": "00000000"},
    "reconnect_during_transaction": {"waited": True, "result": "00000000"},
    "transmit_during_transaction": {"waited": True, "result": "00000000"},
}


def card_events(found):
    """The card reader's event count in each answer that carries it, and the answers without it:
    it depends on how often the card went in and out before."""
    counts = [int(found["readers_unaware"][1][0], 16) >> 16, int(found["status"][1], 16) >> 16,
              int(found["reader_in_use"][1][0], 16) >> 16]
    masked = json.loads(json.dumps(found))
    masked["readers_unaware"][1][0] = "%08X" % (int(masked["readers_unaware"][1][0], 16) & 0xFFFF)
    masked["status"][1] = "%08X" % (int(masked["status"][1], 16) & 0xFFFF)
    masked["reader_in_use"][1][0] = "%08X" % (int(masked["reader_in_use"][1][0], 16) & 0xFFFF)
    return counts, masked


def answers(library, card_reader, empty_reader):
    lib = ctypes.CDLL(library)
    u = ctypes.c_ulong
    for name in ("SCardEstablishContext", "SCardConnect", "SCardReconnect", "SCardDisconnect", "SCardStatus",
                 "SCardTransmit", "SCardBeginTransaction", "SCardEndTransaction", "SCardGetStatusChange",
                 "SCardReleaseContext"):
        getattr(lib, name).restype = ctypes.c_long

    class ReaderState(ctypes.Structure):
        _fields_ = [("reader", ctypes.c_char_p), ("user", ctypes.c_void_p), ("current", u), ("event", u),
                    ("atr_length", u), ("atr", ctypes.c_ubyte * 33)]

    class Pci(ctypes.Structure):
        _fields_ = [("protocol", u), ("length", u)]

    def code(rv):
        return "%08X" % (rv & 0xFFFFFFFF)

    def establish():
        context = ctypes.c_long()
        lib.SCardEstablishContext(u(2), None, None, ctypes.byref(context))
        return context

    def connect(context, share=SHARED, preferred=ANY, reader=card_reader):
        card, protocol = ctypes.c_long(), u()
        rv = lib.SCardConnect(context, reader.encode(), u(share), u(preferred), ctypes.byref(card),
                              ctypes.byref(protocol))
        return code(rv), card, protocol.value

    def reconnect(card, share=SHARED):
        protocol = u()
        return code(lib.SCardReconnect(card, u(share), u(ANY), u(0), ctypes.byref(protocol))), protocol.value

    def status(card):
        name_length, state, protocol, atr_length = u(256), u(), u(), u(33)
        name, atr = ctypes.create_string_buffer(256), (ctypes.c_ubyte * 33)()
        rv = lib.SCardStatus(card, name, ctypes.byref(name_length), ctypes.byref(state), ctypes.byref(protocol), atr,
                             ctypes.byref(atr_length))
        return code(rv), "%08X" % state.value, protocol.value

    def status_change(context, readers):
        states = (ReaderState * len(readers))()
        for i, name in enumerate(readers):
            states[i].reader = name.encode()
        rv = lib.SCardGetStatusChange(context, u(0), states, u(len(readers)))
        return code(rv), ["%08X" % s.event for s in states]

    def transmit(card):
        pci = Pci.in_dll(lib, "g_rgSCardT1Pci")
        out, length = ctypes.create_string_buffer(300), u(300)
        command = bytes.fromhex("00A4040000")
        return code(lib.SCardTransmit(card, ctypes.byref(pci), command, u(len(command)), None, out,
                                      ctypes.byref(length)))

    found = {}
    first, second, third = establish(), establish(), establish()
    found["pnp_unaware"] = status_change(first, [PNP])
    found["unknown_reader"] = status_change(first, ["No Such Reader 9"])
    found["readers_unaware"] = status_change(first, [card_reader, empty_reader])
    # Powered down, the card forgets the protocol an earlier program negotiated.
    rv, card, _ = connect(first)
    lib.SCardDisconnect(card, u(UNPOWER))
    rv, direct, protocol = connect(first, DIRECT)
    found["direct_connect_unused"] = [rv, protocol]
    found["direct_reconnect_unused"] = list(reconnect(direct, DIRECT))
    lib.SCardDisconnect(direct, u(0))

    rv, holder, _ = connect(first)
    rv, other, _ = connect(second)
    found["status"] = list(status(holder))
    found["reader_in_use"] = status_change(first, [card_reader])
    rv, direct, protocol = connect(third, DIRECT, 0)
    found["direct_connect_in_use"] = [rv, protocol]
    lib.SCardDisconnect(direct, u(0))
    found["end_without_transaction"] = code(lib.SCardEndTransaction(holder, u(0)))
    lib.SCardBeginTransaction(holder)
    found["end_by_other_handle"] = code(lib.SCardEndTransaction(other, u(0)))

    def during_transaction(name, call):
        result = {}
        thread = threading.Thread(target=lambda: result.setdefault("rv", call()))
        thread.start()
        thread.join(0.8)
        waited = thread.is_alive()
        lib.SCardEndTransaction(holder, u(0))
        thread.join(20)
        found[name] = {"waited": waited, "result": result.get("rv")}
        lib.SCardBeginTransaction(holder)

    fourth = establish()
    during_transaction("status_during_transaction", lambda: status(other)[0])
    during_transaction("connect_during_transaction", lambda: connect(fourth)[0])
    during_transaction("reconnect_during_transaction", lambda: reconnect(other)[0])
    during_transaction("transmit_during_transaction", lambda: transmit(other))
    lib.SCardEndTransaction(holder, u(0))
    for context in (first, second, third, fourth):
        lib.SCardReleaseContext(context)
    return found


if __name__ == "__main__":
    print(json.dumps(answers(*sys.argv[1:4])))
