"""QUOR3Session.set_llm_param: the parameter source, the lookups and the four records."""
import pytest

from quor3lite.api import quor3_types as T
from quor3lite.api.quor3_session import QUOR3Session

N_SPECIAL = T.QUOR3_MAX_SPECIAL_BOS_ID_NUM

LOOKUP_ORDER = ["top_k", "top_p", "temperature", "repeat_penalty", "frequency_penalty", "presence_penalty",
                "vocab_size", "special_bos_id", "special_eos_id", "linefeed_id", "skip_special_token",
                "ignore_eos_token", "keep_history", "max_new_tokens", "logits_name", "max_context_len",
                "max_new_tokens"]


@pytest.fixture
def s():
    return QUOR3Session.__new__(QUOR3Session)


def fields(record):
    return {name: getattr(record, name) for name, _ in record._fields_}


def test_empty_dictionary_gives_every_default(s):
    assert s.set_llm_param({}) is None
    p = s.llm_param
    assert fields(p.sampling_param) == dict(top_k=1, top_p=1.0, temperature=1.0, repeat_penalty=1.0,
                                            frequency_penalty=0.0, presence_penalty=0.0)
    v = p.vocab_info
    assert (v.vocab_size, v.n_special_bos_id, v.n_special_eos_id, v.linefeed_id) == (0, 1, 1, 0)
    assert list(v.special_bos_id)[:N_SPECIAL] == [-1] * N_SPECIAL
    assert list(v.special_eos_id)[:N_SPECIAL] == [-1] * N_SPECIAL
    assert (v.skip_special_token, v.ignore_eos_token) == (False, False)
    assert (p.logits_name, p.max_context_len, p.max_new_tokens) == (b"logits", 1024, 1024)
    assert fields(s.infer_param) == dict(keep_history=0, max_new_tokens=1024)
    assert (s.n_params, s.vocab_size) == (1, 0)
    assert bytes(p.extend_param) == bytes(len(bytes(p.extend_param)))


def test_every_key_reaches_its_field(s):
    s.set_llm_param({"top_k": 40, "top_p": 0.5, "temperature": 0.25, "repeat_penalty": 1.5,
                     "frequency_penalty": 0.75, "presence_penalty": 2.0, "vocab_size": 300,
                     "special_bos_id": 7, "special_eos_id": 9, "linefeed_id": 10, "skip_special_token": True,
                     "ignore_eos_token": True, "keep_history": 1, "max_new_tokens": 64,
                     "logits_name": b"out", "max_context_len": 512, "unknown": "ignored"})
    p = s.llm_param
    assert fields(p.sampling_param) == dict(top_k=40, top_p=0.5, temperature=0.25, repeat_penalty=1.5,
                                            frequency_penalty=0.75, presence_penalty=2.0)
    v = p.vocab_info
    assert list(v.special_bos_id)[:N_SPECIAL] == [7] + [-1] * (N_SPECIAL - 1)
    assert list(v.special_eos_id)[:N_SPECIAL] == [9] + [-1] * (N_SPECIAL - 1)
    assert (v.vocab_size, v.linefeed_id, v.skip_special_token, v.ignore_eos_token) == (300, 10, True, True)
    assert (p.logits_name, p.max_context_len, p.max_new_tokens) == (b"out", 512, 64)
    assert fields(s.infer_param) == dict(keep_history=1, max_new_tokens=64)
    assert s.vocab_size == 300


class Recording(dict):
    def __init__(self, *a):
        super().__init__(*a)
        self.calls = []

    def get(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return super().get(*args, **kwargs)


@pytest.mark.parametrize("form", ["dict", "list", "list subclass"])
def test_lookups_through_get_with_two_positional_arguments(s, form):
    source = Recording({"top_k": 3})
    args = {"dict": source, "list": [source, "ignored"], "list subclass": type("L", (list,), {})([source])}[form]
    s.set_llm_param(args)
    assert [a[0] for a, _ in source.calls] == LOOKUP_ORDER
    assert all(len(a) == 2 and kw == {} for a, kw in source.calls)
    assert s.llm_param.sampling_param.top_k == 3


@pytest.mark.parametrize("args, type_text", [
    ([], "<class 'list'>"),
    (({},), "<class 'tuple'>"),
    (None, "<class 'NoneType'>"),
    ("top_k", "<class 'str'>"),
])
def test_argument_of_neither_form(s, args, type_text):
    with pytest.raises(TypeError) as e:
        s.set_llm_param(args)
    assert str(e.value) == "args must be dict or list containing dict, got " + type_text
    assert vars(s) == {}


def test_a_value_refused_keeps_the_previous_records(s):
    s.set_llm_param({"vocab_size": 8})
    before = (s.llm_param, s.infer_param, s.vocab_size)
    with pytest.raises(TypeError):
        s.set_llm_param({"vocab_size": 16, "logits_name": "text, not bytes"})
    assert (s.llm_param, s.infer_param, s.vocab_size) == before
    with pytest.raises(AttributeError):
        s.set_llm_param([object()])
    assert s.llm_param is before[0]


def test_vocab_size_is_read_back_from_its_field(s):
    s.set_llm_param({"vocab_size": True})
    assert s.vocab_size == 1 and type(s.vocab_size) is int
    s.set_llm_param({"vocab_size": 2 ** 32 - 1})  # fits the 32 bits: read back as the C field holds it
    assert s.vocab_size == -1
    with pytest.raises(OverflowError):  # would lose its high bits
        s.set_llm_param({"vocab_size": 2 ** 32 + 5})
    assert s.vocab_size == -1


def test_each_call_makes_new_records(s):
    s.set_llm_param({"keep_history": 1})
    first = s.infer_param
    s.infer_param.max_new_tokens = 3
    s.set_llm_param({})
    assert s.infer_param is not first
    assert (s.infer_param.keep_history, s.infer_param.max_new_tokens) == (0, 1024)


class Watched(dict):
    """A source that records every read of its `get` attribute and every call."""

    def __init__(self, *a, events):
        super().__init__(*a)
        self.events = events

    def __getattribute__(self, name):
        if name == "get":
            dict.__getattribute__(self, "events").append(("read get",))
        return dict.__getattribute__(self, name)

    def get(self, key, default):
        self.events.append(("get", key))
        return dict.get(self, key, default)


@pytest.mark.parametrize("source", [{}, {"special_bos_id": 5, "special_eos_id": 6, "top_k": 2}])
def test_get_read_anew_for_every_lookup(s, source):
    events = []
    s.set_llm_param(Watched(source, events=events))
    assert events == [e for key in LOOKUP_ORDER for e in (("read get",), ("get", key))]


def test_special_ids_value_before_the_record_array(s, monkeypatch):
    """`vocab_info.special_bos_id[i] = param_dict.get(...) if i == 0 else -1`:
    the value is evaluated before the record's array is read."""
    from quor3lite.api import quor3_session
    events = []

    class VocabInfo(T.QUOR3VocabInfo):
        def __getattribute__(self, name):
            if name in ("special_bos_id", "special_eos_id"):
                events.append(("read", name))
            return super().__getattribute__(name)

    monkeypatch.setattr(quor3_session, "QUOR3VocabInfo", VocabInfo)
    s.set_llm_param(Watched({"special_bos_id": 7}, events=events))
    special = [e for e in events if e[0] == "read" or (e[0] == "get" and e[1].startswith("special"))]
    assert special[:4] == [("get", "special_bos_id"), ("read", "special_bos_id"),
                           ("get", "special_eos_id"), ("read", "special_eos_id")]
    assert special[4:] == [("read", "special_bos_id"), ("read", "special_eos_id")] * (N_SPECIAL - 1)
    assert list(s.llm_param.vocab_info.special_bos_id)[:N_SPECIAL] == [7] + [-1] * (N_SPECIAL - 1)
