"""The PyKCS11 side of bench_p11: the same calls as calls.kvx, printed the same way."""
import sys
import time

import PyKCS11
from PyKCS11.LowLevel import (CKA_CLASS, CKA_ENCRYPT, CKA_EXTRACTABLE, CKA_KEY_TYPE, CKA_LABEL, CKA_MODULUS_BITS,
                              CKA_PRIVATE, CKA_PUBLIC_EXPONENT, CKA_SENSITIVE, CKA_SIGN, CKA_TOKEN, CKA_VALUE,
                              CKF_RW_SESSION, CKF_SERIAL_SESSION, CKK_AES, CKM_AES_CBC, CKO_DATA, CKO_SECRET_KEY)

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
# The same objects as the other two make (a search looks at every one): a key pair to sign
# with (used by the others only), one whose attributes are all readable.
s.generateKeyPair([(CKA_TOKEN, False), (CKA_MODULUS_BITS, 2048), (CKA_PUBLIC_EXPONENT, (1, 0, 1))],
                  [(CKA_TOKEN, False), (CKA_SIGN, True), (CKA_PRIVATE, True)], mecha=PyKCS11.MechanismRSAGENERATEKEYPAIR)
_, readable = s.generateKeyPair(
    [(CKA_TOKEN, False), (CKA_MODULUS_BITS, 2048), (CKA_PUBLIC_EXPONENT, (1, 0, 1))],
    [(CKA_TOKEN, False), (CKA_SIGN, True), (CKA_PRIVATE, True), (CKA_SENSITIVE, False), (CKA_EXTRACTABLE, True)],
    mecha=PyKCS11.MechanismRSAGENERATEKEYPAIR)
NAMES = "CLASS TOKEN PRIVATE LABEL KEY_TYPE SUBJECT ID SENSITIVE DECRYPT UNWRAP SIGN SIGN_RECOVER DERIVE START_DATE END_DATE MODULUS PUBLIC_EXPONENT PRIVATE_EXPONENT PRIME_1 PRIME_2 EXPONENT_1 EXPONENT_2 COEFFICIENT PUBLIC_KEY_INFO EXTRACTABLE LOCAL NEVER_EXTRACTABLE ALWAYS_SENSITIVE KEY_GEN_MECHANISM MODIFIABLE COPYABLE DESTROYABLE ALWAYS_AUTHENTICATE WRAP_WITH_TRUSTED ALLOWED_MECHANISMS".split()
attributes = [getattr(PyKCS11.LowLevel, "CKA_" + NAMES[i % 35]) for i in range(50)]
template = [(CKA_LABEL, "bench label")]
mechanism = PyKCS11.Mechanism(CKM_AES_CBC, bytes(16))
data = b"d" * 64


def best(f, n=calls):
    result = 1e9
    for _ in range(rounds):
        start = time.process_time()
        for _ in range(n):
            f()
        result = min(result, (time.process_time() - start) / n)
    return result


assert s.getAttributeValue(obj, [CKA_LABEL])[0] == "bench label"
assert len(s.findObjects(template)) == 1
assert len(s.encrypt(key, data, mechanism)) == 64
assert len(s.getAttributeValue(readable, attributes)) == 50
print("get_attribute_value", best(lambda: s.getAttributeValue(obj, [CKA_LABEL])))
print("find_objects", best(lambda: s.findObjects(template)))
print("encrypt", best(lambda: s.encrypt(key, data, mechanism)))
print("attributes50", best(lambda: s.getAttributeValue(readable, attributes), calls // 10))
s.logout()
s.closeSession()
