"""The generation part of the demo: one language-model session on a runtime
object's context, with the default callbacks over a sample embedding table.

    from demo_generation import generation
    generation(rt, "build/demo-data/embed.bin")

`rt` is a QUOR3Runtime after quor_init; the table is the one that
``python -m quor3lite.sim.samples`` writes (256 tokens of width 16).  The
session is destroyed before the function returns; giving the context back
stays the caller's.
"""
from quor3lite.api.quor3_session import QUOR3Session


def step(text):
    print("==", text)


def status(ret):
    """A return code with its meaning: 0 is success, anything else names the failure."""
    if ret == 0:
        return "0 (success)"
    return "{} (failed)".format(ret)


def render(ids):
    """Token ids as the simulated tokenizer's bytes (id b is byte b): printable
    ASCII as it is, other bytes as \\xNN escapes, ids past a byte as <id>."""
    out = []
    for i in ids:
        if 32 <= i < 127 and i != 92:
            out.append(chr(i))
        elif 0 <= i < 256:
            out.append("\\x{:02x}".format(i))
        else:
            out.append("<{}>".format(i))
    return "".join(out)


def generation(rt, embed_path, prompt="What does the NPU say?", max_new_tokens=24, vocab_size=256):
    step("Open a language-model session on the runtime's context")
    session = QUOR3Session(rt.lib, rt.context)
    session.set_llm_param({
        "vocab_size": vocab_size,
        "max_context_len": 512,
        "max_new_tokens": max_new_tokens,
        "top_k": 1,
        "temperature": 0.8,
        "special_eos_id": -1,
    })
    session.init()
    print("    init:", "session opened" if session.session else "failed (no session)")
    step("Set the chat template, the default callbacks and the prompt")
    print("    set_chat_template:", status(session.set_chat_template("You are a helpful NPU.\n", "<user>", "</user>")))
    session.set_callback(None, embed_path)
    session.set_llm_inputs(prompt, None)
    print("    prompt:", repr(prompt))
    step("Generate {} tokens (the simulated NPU's fixed rule, no real model); the default result callback"
         " prints a banner when the run ends".format(max_new_tokens))
    ret, (n_decode, n_prefill, start, end) = session.run()
    print("    run:", status(ret))
    print("    generated ids:", session.generate_ids)
    print("    as bytes of the simulated tokenizer:", render(session.generate_ids))
    seconds = end - start
    print("    {} tokens prefilled, {} generated in {:.3f} ms on the simulated NPU ({:.0f} tokens/s)".format(
        n_prefill, n_decode, seconds * 1e3, n_decode / seconds if seconds > 0 else float("inf")))
    step("Close the session")
    session.destroy()
    return session.generate_ids
