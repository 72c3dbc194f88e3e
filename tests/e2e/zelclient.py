"""A client of the zelserver wire protocol written from first principles, for black-box tests.

Nothing here comes from the project's own code: the phone cipher is OpenSSL's AES-256-CBC,
called in-process through ctypes (checked against the `openssl enc -aes-256-cbc` command line
when the module loads; a command per request cost more than the service under test), the
signature is hashlib.md5, the token code is HOTP (hmac/hashlib) with the step count's decimal
text as the message, and requests go out as raw bytes on a socket so that the test decides
every byte of the request line.
"""
import base64
import ctypes
import ctypes.util
import hashlib
import hmac
import json
import socket
import subprocess
import time

# The login servers' key of the test services (harness.server_settings writes its file).
VERIFY_KEY = "e2e-login-server-key-0123456789"


class Shared:
    """The values a client shares with the service."""

    def __init__(self, cipher_key, cipher_iv, signing_prefix, token_epoch, store_id):
        self.cipher_key = cipher_key
        self.cipher_iv = cipher_iv
        self.signing_prefix = signing_prefix
        self.token_epoch = token_epoch
        self.store_id = store_id


def openssl_command_cbc(key, iv, data):
    """AES-256-CBC (PKCS#7) through the openssl command line, Base64 on one line."""
    return subprocess.run(
        ["openssl", "enc", "-aes-256-cbc", "-K", key.hex(), "-iv", iv.hex(), "-base64", "-A"],
        input=data, capture_output=True, check=True).stdout.decode().strip()


class CipherMismatch(Exception):
    """The in-process cipher disagrees with the command line (no test catches this one)."""


class _LibcryptoCbc:
    """AES-256-CBC (PKCS#7) through libcrypto's EVP calls, Base64 on one line. A sample is
    compared with the command line's result when the module loads, so a wrong binding fails
    every test at once."""

    def __init__(self):
        name = ctypes.util.find_library("crypto")
        if name is None:
            raise OSError("libcrypto not found")
        lib = ctypes.CDLL(name)
        lib.EVP_CIPHER_CTX_new.restype = ctypes.c_void_p
        lib.EVP_CIPHER_CTX_free.argtypes = [ctypes.c_void_p]
        lib.EVP_aes_256_cbc.restype = ctypes.c_void_p
        lib.EVP_EncryptInit_ex.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                                           ctypes.c_char_p, ctypes.c_char_p]
        lib.EVP_EncryptUpdate.argtypes = [ctypes.c_void_p, ctypes.c_void_p,
                                          ctypes.POINTER(ctypes.c_int), ctypes.c_char_p,
                                          ctypes.c_int]
        lib.EVP_EncryptFinal_ex.argtypes = [ctypes.c_void_p, ctypes.c_void_p,
                                            ctypes.POINTER(ctypes.c_int)]
        self.lib = lib
        sample = (b"zelclient-sample-key-of-32-bytes", b"sample-iv-16byte",
                  "13800138000 and one more block".encode("utf-8"))
        mine, command = self(*sample), openssl_command_cbc(*sample)
        if mine != command:
            raise CipherMismatch("libcrypto through ctypes gives %r, openssl enc %r"
                                 % (mine, command))

    def __call__(self, key, iv, data):
        lib = self.lib
        ctx = lib.EVP_CIPHER_CTX_new()
        if not ctx:
            raise OSError("EVP_CIPHER_CTX_new failed")
        try:
            out = ctypes.create_string_buffer(len(data) + 32)
            n = ctypes.c_int(0)
            tail = ctypes.c_int(0)
            if (lib.EVP_EncryptInit_ex(ctx, lib.EVP_aes_256_cbc(), None, key, iv) != 1
                    or lib.EVP_EncryptUpdate(ctx, ctypes.addressof(out), ctypes.byref(n), data,
                                             len(data)) != 1
                    or lib.EVP_EncryptFinal_ex(ctx, ctypes.addressof(out) + n.value,
                                               ctypes.byref(tail)) != 1):
                raise OSError("libcrypto's AES-256-CBC failed")
            return base64.b64encode(out.raw[:n.value + tail.value]).decode()
        finally:
            lib.EVP_CIPHER_CTX_free(ctx)


try:
    _cbc = _LibcryptoCbc()
except (OSError, AttributeError):
    _cbc = openssl_command_cbc


def phone_path_form(phone, shared):
    """AES-256-CBC (PKCS#7) of the phone's UTF-8 bytes, Base64 in 64-character lines joined by
    CR LF, then "+" -> "$" and "/" -> "-"."""
    key = shared.cipher_key.encode().ljust(32, b"\0")[:32]
    iv = shared.cipher_iv.encode().ljust(16, b"\0")[:16]
    out = _cbc(key, iv, phone.encode("utf-8"))
    lines = [out[i:i + 64] for i in range(0, len(out), 64)]
    return "\r\n".join(lines).replace("+", "$").replace("/", "-")


def sign(url, timestamp, shared):
    return hashlib.md5((shared.signing_prefix + str(timestamp) + url).encode("utf-8")).hexdigest()


def step_count(now, epoch, offset=0):
    t = int(now) + offset - epoch  # int() truncates toward zero, as the token does
    q = abs(t) // 60
    return q if t >= 0 else -q


def hotp_decimal_message(key, counter):
    low = counter & 0xFFFFFFFF
    if low >= 0x80000000:
        low -= 0x100000000
    digest = hmac.new(key, str(low).encode("ascii"), hashlib.sha1).digest()
    o = digest[19] & 0x0F
    v = ((digest[o] & 0x7F) << 24) | (digest[o + 1] << 16) | (digest[o + 2] << 8) | digest[o + 3]
    return "%06d" % (v % 1000000)


def token_code(phone, verification_code, step):
    seed = "sn=%s&secret_key=%s" % (phone, verification_code)
    return hotp_decimal_message(hashlib.sha1(seed.encode("utf-8")).digest(), step)


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def __repr__(self):
        return "Answer(%d, %r)" % (self.status, self.body[:200])


def raw_request(port, method, target, headers=(), body=b"", host=None, source=None):
    """Sends one request with exactly the bytes given (target may be bytes) and reads the answer;
    from the loopback address `source` when given."""
    if isinstance(target, str):
        target = target.encode("ascii")
    host = host or "127.0.0.1:%d" % port
    head = [method.encode() + b" " + target + b" HTTP/1.1", b"Host: " + host.encode()]
    for name, value in headers:
        head.append(name.encode() + b": " + value.encode())
    head.append(b"Content-Length: %d" % len(body))
    head.append(b"Connection: close")
    data = b"\r\n".join(head) + b"\r\n\r\n" + body
    with socket.create_connection(("127.0.0.1", port), timeout=10,
                                  source_address=(source, 0) if source else None) as s:
        s.sendall(data)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    raw = b"".join(chunks)
    head_bytes, _, rest = raw.partition(b"\r\n\r\n")
    lines = head_bytes.split(b"\r\n")
    status = int(lines[0].split()[1])
    answer_headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        answer_headers[name.decode().strip().lower()] = value.decode().strip()
    length = int(answer_headers.get("content-length", len(rest)))
    return Answer(status, answer_headers, rest[:length])


class Client:
    """Builds and sends the token's requests to one zelserver."""

    def __init__(self, port, shared, source=None):
        self.port = port
        self.shared = shared
        self.host = "127.0.0.1:%d" % port
        self.source = source  # the loopback address it connects from; None: the system's choice

    def get(self, target):
        return raw_request(self.port, "GET", target, source=self.source)

    def signed_put(self, target, timestamp=None, signature=None, send_target=None):
        """PUT `target` signed over "http://" + Host + target; `send_target` puts other bytes on
        the wire (a tampered URL). Gives the answer and the (timestamp, sign) used."""
        timestamp = int(time.time()) if timestamp is None else timestamp
        url = "http://" + self.host + (target if isinstance(target, str) else target.decode("latin-1"))
        signature = signature or sign(url, timestamp, self.shared)
        answer = raw_request(self.port, "PUT", send_target if send_target is not None else target,
                             [("TimeStamp", str(timestamp)), ("sign", signature)],
                             source=self.source)
        return answer, (timestamp, signature)

    def code_request_target(self, phone):
        return "/v2/Activation/" + phone_path_form(phone, self.shared)

    def activation_target(self, phone, code, model="Test_Model", version="12"):
        return ("/v2/Activation/%s,%s/?device=ios&platform=ios&model=%s&version=%s"
                % (phone_path_form(phone, self.shared), code, model, version))

    def activation_code(self, phone, verification_code, now=None):
        """The code of the step before the current one, as the token sends it."""
        now = time.time() if now is None else now
        return token_code(phone, verification_code,
                          step_count(now, self.shared.token_epoch, -60))

    def verify(self, phone, code, key=VERIFY_KEY):
        """POST /v2/Verify as a login server holding `key` (None: no Authorization header)."""
        body = json.dumps({"phone": phone, "code": code}).encode()
        headers = [("Content-Type", "application/json")]
        if key is not None:
            headers.append(("Authorization", "Bearer " + key))
        return raw_request(self.port, "POST", "/v2/Verify", headers, body, source=self.source)
