"""The generation part of the demo: one language-model session on a runtime
object's context, with the default callbacks over a sample embedding table.

    from demo_generation import generation
    generation(rt, "build/demo-data/embed.bin")

`rt` is a QUOR3Runtime after quor_init; the table is the one that
tools/gen_llm.py writes (256 tokens of width 16).  The session is destroyed
before the function returns; giving the context back stays the caller's.
"""
from quor3lite.api.quor3_session import QUOR3Session


def decode(ids):
    """Text of token ids under the simulated tokenizer (id b is the byte b)."""
    return bytes(i for i in ids if 0 <= i < 256).decode("utf-8", errors="replace")


def generation(rt, embed_path, prompt="What does the NPU say?", max_new_tokens=24, vocab_size=256):
    session = QUOR3Session(rt.lib, rt.context)
    params = {
        "vocab_size": vocab_size,
        "max_context_len": 512,
        "max_new_tokens": max_new_tokens,
        "top_k": 1,
        "temperature": 0.8,
        "special_eos_id": -1,
    }
    session.set_llm_param(params)
    session.init()
    print("session:", hex(session.session) if session.session else None)
    print("chat template:", session.set_chat_template("You are a helpful NPU.\n", "<user>", "</user>"))
    session.set_callback(None, embed_path)
    session.set_llm_inputs(prompt, None)
    print("prompt:", repr(prompt))
    ret, (n_decode, n_prefill, start, end) = session.run()
    print("run:", ret)
    print("generated ids:", session.generate_ids)
    print("decoded text:", repr(decode(session.generate_ids)))
    seconds = end - start
    print("tokens: {} prefilled, {} generated in {:.3f} ms ({:.0f} tokens/s)".format(
        n_prefill, n_decode, seconds * 1e3, n_decode / seconds if seconds > 0 else float("inf")))
    session.destroy()
    return session.generate_ids
