"""The PyKCS11 side of bench_p11: the same calls as calls.kvx, printed the same way."""
import sys
import time

import PyKCS11
from PyKCS11.LowLevel import (CKA_CLASS, CKA_ENCRYPT, CKA_KEY_TYPE, CKA_LABEL, CKA_TOKEN, CKA_VALUE, CKF_RW_SESSION,
                              CKF_SERIAL_SESSION, CKK_AES, CKM_AES_CBC, CKO_DATA, CKO_SECRET_KEY)

module, pin, rounds, calls = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slot = lib.getSlotList(tokenPresent=True)[0]
s = lib.openSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION)
s.login(pin)
obj = s.createObject([(CKA_CLASS, CKO_DATA), (CKA_TOKEN, False), (CKA_LABEL, "bench label"), (CKA_VALUE, b"value")])
for i in range(20):
    s.createObject([(CKA_CLASS, CKO_DATA), (CKA_TOKEN, False), (CKA_LABEL, "other %d" % (i + 1))])
key = s.createObject([(CKA_CLASS, CKO_SECRET_KEY), (CKA_KEY_TYPE, CKK_AES), (CKA_VALUE, b"k" * 16),
                      (CKA_ENCRYPT, True), (CKA_TOKEN, False)])
template = [(CKA_LABEL, "bench label")]
mechanism = PyKCS11.Mechanism(CKM_AES_CBC, bytes(16))
data = b"d" * 64


def best(f):
    result = 1e9
    for _ in range(rounds):
        start = time.process_time()
        for _ in range(calls):
            f()
        result = min(result, (time.process_time() - start) / calls)
    return result


assert s.getAttributeValue(obj, [CKA_LABEL])[0] == "bench label"
assert len(s.findObjects(template)) == 1
assert len(s.encrypt(key, data, mechanism)) == 64
print("get_attribute_value", best(lambda: s.getAttributeValue(obj, [CKA_LABEL])))
print("find_objects", best(lambda: s.findObjects(template)))
print("encrypt", best(lambda: s.encrypt(key, data, mechanism)))
s.logout()
s.closeSession()
