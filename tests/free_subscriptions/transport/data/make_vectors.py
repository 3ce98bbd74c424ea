#!/usr/bin/env python3
"""Writes transport_vectors.json: known answers for the free-subscription
transport computed with Python's hmac/hashlib and python3-cryptography, not
with the client's own code. Run once by hand; the JSON is committed."""
import base64, hashlib, hmac, json, os
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

def enc(b): return base64.urlsafe_b64encode(b).decode().rstrip("=")
def mac(key, text): return hmac.new(key, text.encode(), hashlib.sha256).digest()

key = bytes(range(1, 33))
labels = {"request": "zelk-req-v1", "session": "zelk-session-key-v1", "response": "zelk-response-key-v1"}
assert (len(labels["request"]), len(labels["session"]), len(labels["response"])) == (11, 19, 20)
token = "tok-" + "Ab9_" * 5
path = "/api/client/free-subscriptions/secure/"

def canonical(method, resource, time, nonce, token, body):
    return "\n".join([labels["request"], method, path + resource, str(time), nonce, token,
                      hashlib.sha256(body.encode()).hexdigest()])

session_text = canonical("POST", "session", 1765800000, "00112233445566778899aabbccddeeff", "", "{}")
session_key = mac(key, labels["session"] + "\n" + token)
resource_text = canonical("GET", "verified", 1765800001, "ffeeddccbbaa99887766554433221100", token, "")
response_key = mac(session_key, labels["response"])
iv = bytes.fromhex("0f0e0d0c0b0a090807060504")
plain = "vless://node-1#Zürich 节点\n"
sealed = AESGCM(response_key).encrypt(iv, plain.encode(), resource_text.encode())
empty_sealed = AESGCM(response_key).encrypt(iv, b"", resource_text.encode())

out = {
    "key": enc(key), "labels": labels, "token": token,
    "session_canonical": session_text,
    "session_signature": enc(mac(key, session_text)),
    "session_key": enc(session_key),
    "resource_canonical": resource_text,
    "resource_signature": enc(mac(session_key, resource_text)),
    "response_key": enc(response_key),
    "iv": enc(iv), "plaintext": plain,
    "ciphertext": enc(sealed), "empty_ciphertext": enc(empty_sealed),
    "sha256_empty": hashlib.sha256(b"").hexdigest(), "sha256_braces": hashlib.sha256(b"{}").hexdigest(),
}
with open(os.path.join(os.path.dirname(__file__), "transport_vectors.json"), "w", encoding="utf-8") as f:
    json.dump(out, f, ensure_ascii=False, indent=1)
    f.write("\n")
