"""NTLM version 1 responses computed apart from mavex: DES and MD4 come
from the openssl command (its legacy provider), the key spreading and the
hash layout are written here from the published description.

lm_response(password, challenge) and nt_response(password, challenge)
return 24 bytes; available() tells whether the openssl command can do DES
and MD4 here.
"""

import shutil
import subprocess

LM_MAGIC = b"KGS!@#$%"
PROVIDERS = ["-provider", "legacy", "-provider", "default"]


def _openssl(args, data):
    return subprocess.run(["openssl"] + args + PROVIDERS, input=data, capture_output=True, check=True,
                          timeout=20).stdout


def available():
    if not shutil.which("openssl"):
        return False
    try:
        return md4(b"abc").hex() == "a448017aaf21d8525fc10ae87aa6729d"
    except (subprocess.SubprocessError, OSError):
        return False


def md4(data):
    out = _openssl(["dgst", "-md4", "-binary"], data)
    return out[:16]


def des_key(seven):
    """Seven bytes spread to eight, seven bits each, odd parity."""
    b = seven
    k = [b[0], (b[0] << 7 | b[1] >> 1), (b[1] << 6 | b[2] >> 2), (b[2] << 5 | b[3] >> 3),
         (b[3] << 4 | b[4] >> 4), (b[4] << 3 | b[5] >> 5), (b[5] << 2 | b[6] >> 6), (b[6] << 1)]
    out = bytearray()
    for x in k:
        x &= 0xFE
        out.append(x | (bin(x).count("1") % 2 == 0))
    return bytes(out)


def des_ecb(seven, block):
    return _openssl(["enc", "-des-ecb", "-nopad", "-K", des_key(seven).hex()], block)[:8]


def _response(hash21, challenge):
    return b"".join(des_ecb(hash21[i:i + 7], challenge) for i in (0, 7, 14))


def lm_response(password, challenge):
    key = password.upper().encode("latin-1")[:14].ljust(14, b"\0")
    lm_hash = des_ecb(key[:7], LM_MAGIC) + des_ecb(key[7:], LM_MAGIC)
    return _response(lm_hash + b"\0" * 5, challenge)


def nt_response(password, challenge):
    nt_hash = md4(password.encode("utf-16-le"))
    return _response(nt_hash + b"\0" * 5, challenge)
