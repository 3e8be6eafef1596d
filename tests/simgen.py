"""Reference of the simulated NPU's tokenizer and generation, in plain Python.

A test predicts what a run of the simulated library reports:

    ids = tokenize("Hi", vocab_size=256)
    rows = [float(v) for v in table[ids].ravel()]      # what the embedding callback served
    out = generate(vocab_size=256, max_new_tokens=8, token_ids=ids, embed_values=rows)
    out.ids, out.state, out.n_prefill, out.n_decode, out.history

The rule (also in the README, "Tokenizer and generation of the simulated NPU"):
- tokens: each UTF-8 byte b of system_prompt + prompt_prefix + prompt + prompt_postfix
  becomes the id b % vocab_size;
- value term of a float v (a prefill embedding value or a multimodal value):
  floor(16 * v + 0.5) mod vocab_size;
- seed = (sum of the token ids + the value terms of the prefill embedding values
  + the bytes of every auxiliary block + the value terms of the multimodal values
  + the history, when keep_history is set) mod vocab_size;
- token k = (seed + 31 * k + 7) mod vocab_size, for k = 0, 1, ...; a token equal to
  the end-of-sequence id ends the run ("finish") unreported, otherwise the run
  ends after max_new_tokens tokens ("max_new_tokens");
- history after the run = (seed + number of tokens reported) mod vocab_size.
"""
import collections
import math

FINISH = "finish"
MAX_NEW_TOKENS = "max_new_tokens"

Outcome = collections.namedtuple("Outcome", "ids state seed n_prefill n_decode history")


def tokenize(prompt, vocab_size, system_prompt=None, prompt_prefix=None, prompt_postfix=None):
    """Token ids of the prompt within its chat template (None parts are absent)."""
    text = "".join(part or "" for part in (system_prompt, prompt_prefix, prompt, prompt_postfix))
    return [b % vocab_size for b in text.encode("utf-8")]


def value_term(value, vocab_size):
    return math.floor(16.0 * float(value) + 0.5) % vocab_size


def generate(vocab_size, max_new_tokens, token_ids=(), embed_values=(), aux_blocks=(),
             multimodal=(), history=0, eos_id=-1, extra_prefill=0):
    """What one run reports.

    token_ids: the prompt's ids; embed_values: every prefill embedding value, in
    order (the served rows, or the embedding input's values); aux_blocks: the
    bytes of each auxiliary block; multimodal: every image/audio/video value;
    history: the previous run's history when keep_history is set, else 0;
    extra_prefill: tokens prefilled besides the prompt's (the embedding input's
    n_tokens, the multimodal tokens)."""
    seed = sum(token_ids)
    seed += sum(value_term(v, vocab_size) for v in embed_values)
    seed += sum(sum(bytes(block)) for block in aux_blocks)
    seed += sum(value_term(v, vocab_size) for v in multimodal)
    seed = (seed + history) % vocab_size
    ids = []
    state = MAX_NEW_TOKENS
    for k in range(max_new_tokens):
        token = (seed + 31 * k + 7) % vocab_size
        if token == eos_id:
            state = FINISH
            break
        ids.append(token)
    n_prefill = len(token_ids) + extra_prefill
    return Outcome(ids, state, seed, n_prefill, len(ids), (seed + len(ids)) % vocab_size)
