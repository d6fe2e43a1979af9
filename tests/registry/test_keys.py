"""API keys: generation, normalisation of a presented value, stored hash."""

import hashlib
import re
import string

import pytest

ALPHABET = string.ascii_letters + string.digits


class RecordingSecrets:
    """Stands in for the module's ``secrets``: hands out characters in turn."""

    def __init__(self, chars="abc"):
        self.chars = chars
        self.alphabets = []

    def choice(self, alphabet):
        self.alphabets.append(alphabet)
        return self.chars[(len(self.alphabets) - 1) % len(self.chars)]


def test_generated_key_format(mirrel):
    keys = {mirrel.generate_api_key() for _ in range(20)}
    assert len(keys) == 20
    for key in keys:
        assert type(key) is str
        assert re.fullmatch(r"kelvra-mcp-[A-Za-z0-9]{32}", key, re.ASCII)


def test_each_character_is_one_draw_from_the_alphabet(mirrel, monkeypatch):
    fake = RecordingSecrets("aZ9")
    monkeypatch.setattr(mirrel, "secrets", fake)
    assert mirrel.generate_api_key() == "kelvra-mcp-" + ("aZ9" * 11)[:32]
    assert fake.alphabets == [ALPHABET] * 32


@pytest.mark.parametrize("name, value, expected", [
    ("API_KEY_RANDOM_LENGTH", 0, "kelvra-mcp-"),
    ("API_KEY_RANDOM_LENGTH", 8, "kelvra-mcp-abcabcab"),
    ("API_KEY_PREFIX", "team-", "team-" + ("abc" * 11)[:32]),
    ("API_KEY_PREFIX", "", ("abc" * 11)[:32]),
])
def test_rebound_constants_shape_new_keys(mirrel, monkeypatch, name, value, expected):
    monkeypatch.setattr(mirrel, "secrets", RecordingSecrets())
    monkeypatch.setattr(mirrel, name, value)
    assert mirrel.generate_api_key() == expected


def test_rebound_alphabet_parts(mirrel, monkeypatch):
    fake = RecordingSecrets()
    monkeypatch.setattr(mirrel, "secrets", fake)
    monkeypatch.setattr(mirrel, "ascii_letters", "xy")
    monkeypatch.setattr(mirrel, "digits", "01")
    mirrel.generate_api_key()
    assert set(fake.alphabets) == {"xy01"}


def test_unusable_length_fails_in_range(mirrel, monkeypatch):
    monkeypatch.setattr(mirrel, "API_KEY_RANDOM_LENGTH", "32")
    with pytest.raises(TypeError, match="'str' object cannot be interpreted as an integer"):
        mirrel.generate_api_key()


def test_new_api_key_delegates_at_each_call(mirrel, store, monkeypatch):
    key = store._new_api_key()
    assert re.fullmatch(r"kelvra-mcp-[A-Za-z0-9]{32}", key, re.ASCII)
    monkeypatch.setattr(mirrel, "generate_api_key", lambda: "fixed")
    assert store._new_api_key() == "fixed"
    monkeypatch.undo()
    assert store._new_api_key().startswith("kelvra-mcp-")


@pytest.mark.parametrize("raw, expected", [
    ("kelvra-mcp-AbC", "kelvra-mcp-AbC"),
    ("  kelvra-mcp-AbC\t\n", "kelvra-mcp-AbC"),
    ("\u3000kelvra-mcp-AbC\u2003", "kelvra-mcp-AbC"),
    ("Bearer kelvra-mcp-AbC", "kelvra-mcp-AbC"),
    ("bEaReR    kelvra-mcp-AbC  ", "kelvra-mcp-AbC"),
    ("  BEARER kelvra-mcp-AbC", "kelvra-mcp-AbC"),
    ("Bearer \t kelvra-mcp-AbC", "kelvra-mcp-AbC"),
    ("Bearer\tkelvra-mcp-AbC", "Bearer\tkelvra-mcp-AbC"),
    ("Bearer\u00a0kelvra-mcp-AbC", "Bearer\u00a0kelvra-mcp-AbC"),
    ("Bearer", "Bearer"),
    ("  Bearer   ", "Bearer"),
    ("bearer ", "bearer"),
    ("Bearer Bearer kelvra-mcp-AbC", "Bearer kelvra-mcp-AbC"),
    ("Bearer a  b", "a  b"),
    ("Bearerkelvra-mcp-AbC", "Bearerkelvra-mcp-AbC"),
    ("", ""),
    (" \t\r\n ", ""),
    ("Bearer  \t", "Bearer"),
])
def test_normalize_api_key(mirrel, store, raw, expected):
    assert mirrel.MCPMirrel.normalize_api_key(raw) == expected
    assert store.normalize_api_key(raw) == expected


@pytest.mark.parametrize("key", ["", "kelvra-mcp-AbC123", " kelvra-mcp-AbC123", "中文钥匙", "é\U0001f511"])
def test_hash_api_key(mirrel, key):
    result = mirrel.MCPMirrel.hash_api_key(key)
    assert result == "sha256:" + hashlib.sha256(key.encode("utf-8")).hexdigest()
    assert len(result) == 71 and re.fullmatch(r"sha256:[0-9a-f]{64}", result)


def test_hash_of_empty_text_and_no_normalisation(mirrel):
    assert mirrel.MCPMirrel.hash_api_key("") == \
        "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    assert mirrel.MCPMirrel.hash_api_key(" k") != mirrel.MCPMirrel.hash_api_key("k")
    assert mirrel.MCPMirrel.hash_api_key("Bearer k") != mirrel.MCPMirrel.hash_api_key("k")


def test_hash_of_lone_surrogate_fails_to_encode(mirrel):
    with pytest.raises(UnicodeEncodeError) as info:
        mirrel.MCPMirrel.hash_api_key("key\ud800")
    assert info.value.encoding == "utf-8"
    assert info.value.start == 3


def test_hash_uses_the_module_hashlib_at_each_call(mirrel, monkeypatch):
    seen = []

    class FakeDigest:
        def hexdigest(self):
            return "ab" * 32

    class FakeHashlib:
        @staticmethod
        def sha256(data):
            seen.append(data)
            return FakeDigest()

    monkeypatch.setattr(mirrel, "hashlib", FakeHashlib)
    assert mirrel.MCPMirrel.hash_api_key("中") == "sha256:" + "ab" * 32
    assert seen == ["中".encode("utf-8")]
    monkeypatch.undo()
    assert mirrel.MCPMirrel.hash_api_key("中") == "sha256:" + hashlib.sha256("中".encode()).hexdigest()


class SubStr(str):
    pass


@pytest.mark.parametrize("method, param", [("normalize_api_key", "raw"), ("hash_api_key", "api_key")])
@pytest.mark.parametrize("value, type_name", [(None, "NoneType"), (SubStr("k"), "SubStr"), (b"k", "bytes")])
def test_key_helpers_take_exact_text(mirrel, method, param, value, type_name):
    with pytest.raises(TypeError) as info:
        getattr(mirrel.MCPMirrel, method)(value)
    assert str(info.value) == f"Argument '{param}' has incorrect type (expected str, got {type_name})"
