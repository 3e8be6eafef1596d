// Language-model sessions of the simulated NPU: a live table of session
// handles, chat templates, callback records, and a deterministic generation
// that a test can predict (the rule is in the README, "Tokenizer and
// generation of the simulated NPU", and in tests/simgen.py).
//
// Callbacks are made on the calling thread with the library lock released, so
// that they may call back into the library, from this thread or another one.
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim_core.h"
#include "sim_layout.h"

namespace {

// Session handles start here and step by kSessionStep (16), so the n-th session created gets
// kFirstSession + 16 * (n - 1).
constexpr uintptr_t kFirstSession = 0x5e55000;
constexpr uintptr_t kSessionStep = 0x10;
// Values per embedding row; the test-control call quor3sim_set_embed_dim can change it within
// 1..kMaxEmbedDim.
constexpr int kDefaultEmbedDim = 16;
constexpr int kMaxEmbedDim = 1 << 16;
// half_to_double reads this as NaN (exponent 31, fraction nonzero), so a value the callback leaves
// unwritten fails the finiteness check.
constexpr uint16_t kHalfNaN = 0x7e00;  // what a buffer holds before a callback fills it
// At most this many half values of an embedding input are journaled, as hex.
constexpr size_t kEmbedJournalValues = 16;

// State of one live session. A run copies what it needs before calling out, because the session
// may be destroyed during a callback.
struct Session {
  quor3_context ctx = 0;
  QUOR3LLMParam param{};
  // Empty until quor3_session_set_callback; a run then uses an all-null callback record.
  std::optional<QUORGENCallback> callback;
  // Each part is absent when it was set to null, and then it contributes nothing to the templated
  // prompt.
  std::optional<std::string> system_prompt, prompt_prefix, prompt_postfix;
  long long history = 0;  // carried into a run whose keep_history is set
  // Prefill and decode counts of the latest successful run. They are cleared when a run starts and
  // returned by quor3_session_query_state.
  QUORGENRunState last{};
};

struct Sessions {
  // Keyed by the handle value given to the caller; erasing an entry destroys its session.
  std::map<uintptr_t, std::unique_ptr<Session>> live;
  uintptr_t next = kFirstSession;  // never reset: a handle is never handed out twice
  // Shared by all sessions and read at the start of each run.
  int embed_dim = kDefaultEmbedDim;
};

// Guarded by the library lock; never destroyed (see sim_core.cpp).
Sessions& sessions() {
  static Sessions* s = new Sessions;
  return *s;
}

Session* find_session(const void* handle) {
  auto& live = sessions().live;
  // Any pointer not handed out by quor3_session_init, or one already destroyed, maps to null.
  auto it = live.find(reinterpret_cast<uintptr_t>(handle));
  return it == live.end() ? nullptr : it->second.get();
}

// ------------------------------------------------------------------ helpers
std::string hex_bytes(const void* data, size_t size) {
  // Two lowercase hex digits per byte, high nibble first: byte 0xa3 becomes "a3".
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 0xf];
  }
  return out;
}

// Journals a record as a hex dump of its raw bytes, or as "null"; nothing is formatted when
// journaling is off.
template <class Record>
void journal_record(sim::Call& call, const char* key, const Record* record) {
  if (!call.journaled()) {
    return;
  } else if (!record) {
    call.word(key, "null");
  } else {
    call.word(key, hex_bytes(record, sizeof(Record)).c_str());
  }
}

// True for a zero size; used to skip unused records after the first input.
bool all_zero(const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    if (p[i]) return false;
  }
  return true;
}

double half_to_double(uint16_t h) {
  // Decodes IEEE half precision. Exponent 0 is subnormal (frac * 2^-24), and exponent 31 is
  // infinity or NaN. Otherwise the value is (1024 + frac) * 2^(exp - 25): 0x3c00 has exp 15 and
  // frac 0, which gives 1024 * 2^-10 = 1.0.
  const double sign = (h >> 15) ? -1.0 : 1.0;
  const int exp = (h >> 10) & 0x1f;
  const int frac = h & 0x3ff;
  if (exp == 0) return sign * std::ldexp(static_cast<double>(frac), -24);
  if (exp == 31) return frac ? std::numeric_limits<double>::quiet_NaN()
                             : sign * std::numeric_limits<double>::infinity();
  return sign * std::ldexp(static_cast<double>(frac + 1024), exp - 25);
}

// Contribution of one embedding or multimodal value to the seed:
// floor(16 * v + 0.5) reduced modulo the vocabulary size.
long long value_term(double v, long long vocab) {
  // fmod keeps the sign of its first argument, so a negative result is moved up by vocab. With
  // vocab 100, v = -0.3 gives floor(-4.3) = -5 and then 95; v = 0.3 gives floor(5.3) = 5.
  double r = std::fmod(std::floor(16.0 * v + 0.5), static_cast<double>(vocab));
  if (r < 0) r += static_cast<double>(vocab);
  return static_cast<long long>(r);
}

// The order is system prompt, prefix, prompt, postfix, with no separators added.
std::string apply_template(const Session& s, const char* prompt) {
  std::string text;
  if (s.system_prompt) text += *s.system_prompt;
  if (s.prompt_prefix) text += *s.prompt_prefix;
  text += prompt;
  if (s.prompt_postfix) text += *s.prompt_postfix;
  return text;
}

// What the records of one run contribute, gathered before anything is called.
struct Plan {
  bool has_text = false;           // prompt or multimodal: rows from the embedding callback
  std::string text;                // templated prompt
  const QUOR3LLMTensor* embed = nullptr;  // embedding input: rows from the record
  long long seed = 0;              // everything but the prompt embeddings, modulo vocab
  // Multimodal tokens, added to the prefill count of the run.
  long long mm_tokens = 0;
};

// Multimodal float data: n_tokens x embed_size values when the pointer is set.
int add_floats(Plan& plan, long long vocab, const float* data, uint32_t n_tokens,
               uint32_t embed_size) {
  if (!data) return QUOR3_SUCC;
  // The product is taken in 64 bits so n_tokens * embed_size cannot wrap. A single non-finite
  // value rejects the whole input.
  const uint64_t n = static_cast<uint64_t>(n_tokens) * embed_size;
  for (uint64_t i = 0; i < n; ++i) {
    if (!std::isfinite(data[i])) return QUOR3_ERR_INPUT_INVALID;
    plan.seed = (plan.seed + value_term(data[i], vocab)) % vocab;
  }
  // Tokens count toward prefill only when their data pointer was set.
  plan.mm_tokens += n_tokens;
  return QUOR3_SUCC;
}

// Checks every record and gathers what it contributes; journals what the
// records point to.  `vocab` is at least 1.
int read_inputs(const Session& s, sim::Call& call, const QUOR3LLMInput* inputs, int n_inputs,
                int dim, long long vocab, Plan& plan) {
  // Only the first record may be a prompt, embedding or multimodal input, so a run has at most one
  // text or embedding source; auxiliary records may appear anywhere. A record after the first
  // whose bytes are all zero is skipped.
  for (int i = 0; i < n_inputs; ++i) {
    const QUOR3LLMInput& in = inputs[i];
    if (i > 0 && all_zero(&in, sizeof in)) continue;
    const std::string key = "in" + std::to_string(i);
    switch (in.input_type) {
      case QUOR3_LLM_INPUT_PROMPT: {
        if (i != 0) return QUOR3_ERR_INPUT_INVALID;
        const char* prompt = in.input_union.llm_input.prompt;
        call.text("prompt", prompt);
        if (!prompt) return QUOR3_ERR_INPUT_INVALID;
        plan.has_text = true;
        plan.text = apply_template(s, prompt);
        break;
      }
      case QUOR3_LLM_INPUT_EMBED: {
        if (i != 0) return QUOR3_ERR_INPUT_INVALID;
        const QUOR3LLMTensor& t = in.input_union.llm_input;
        call.unum("n_tokens", t.n_tokens);
        // Zero tokens leave plan.embed null, so the run has no embedding rows from this record.
        if (t.n_tokens == 0) break;
        // The bound keeps n_tokens * dim within INT32_MAX; with dim 16 that allows at most
        // 134217727 tokens.
        if (!t.embed || t.n_tokens > static_cast<size_t>(INT32_MAX) / dim) {
          return QUOR3_ERR_INPUT_INVALID;
        }
        const size_t n = t.n_tokens * dim;
        if (call.journaled()) {
          // Each half value is two bytes, so this dumps at most the first 16 values.
          call.word("embed", hex_bytes(t.embed, std::min(n, kEmbedJournalValues) * 2).c_str());
        }
        for (size_t k = 0; k < n; ++k) {
          if (!std::isfinite(half_to_double(t.embed[k]))) return QUOR3_ERR_INPUT_INVALID;
        }
        // Only the pointer is kept; the run copies the rows from the caller's memory later in the
        // same call.
        plan.embed = &t;
        break;
      }
      case QUOR3_LLM_INPUT_MULTIMODAL: {
        if (i != 0) return QUOR3_ERR_INPUT_INVALID;
        const QUOR3LLMMultiModelTensor& m = in.input_union.multimodal_input;
        call.text("prompt", m.prompt);
        if (!m.prompt) return QUOR3_ERR_INPUT_INVALID;
        plan.has_text = true;
        plan.text = apply_template(s, m.prompt);
        // Image, audio and video are added in that order, and the first non-finite value stops the
        // chain.
        int ret = add_floats(plan, vocab, m.image.image_embed, m.image.n_image_tokens,
                             m.image.embed_size);
        if (ret == QUOR3_SUCC) {
          ret = add_floats(plan, vocab, m.audio.audio_embed, m.audio.n_audio_tokens,
                           m.audio.embed_size);
        }
        if (ret == QUOR3_SUCC) {
          ret = add_floats(plan, vocab, m.video.video_embed, m.video.n_video_tokens,
                           m.video.embed_size);
        }
        if (ret != QUOR3_SUCC) return ret;
        break;
      }
      case QUOR3_LLM_INPUT_AUX: {
        const QUOR3AuxTensor& a = in.input_union.aux_input;
        call.ptr((key + ".mem").c_str(), a.mem);
        // The block must belong to the session's context. The host side of the block is summed
        // byte by byte; the device side is not read.
        sim::Block* block = sim::find_block(s.ctx, a.mem);
        if (!block || !a.attr) return QUOR3_ERR_INPUT_INVALID;
        const uint8_t* bytes = block->host.get();
        long long sum = 0;
        for (uint64_t k = 0; k < block->size; ++k) sum += bytes[k];
        // Host bytes 1, 2 and 250 with vocab 100 sum to 253, which adds 53 to the seed.
        plan.seed = (plan.seed + sum % vocab) % vocab;
        break;
      }
      default:
        return QUOR3_ERR_INPUT_INVALID;
    }
  }
  return QUOR3_SUCC;
}

// quor3sim_layout's lines for the session records.
#define SESSION_FIELD(rec, field) SIM_LAYOUT_FIELD(out, rec, field)
// Both macros receive `out` and add one record's field or size entry to it.
#define SESSION_SIZEOF(rec) SIM_LAYOUT_SIZEOF(out, rec)

// Covers every session record, field by field with its size, in a fixed order; it is served by
// quor3sim_session_layout.
std::string describe_session_records() {
  std::string out;
  SESSION_FIELD(QUOR3SamplingParams, top_k);
  SESSION_FIELD(QUOR3SamplingParams, top_p);
  SESSION_FIELD(QUOR3SamplingParams, temperature);
  SESSION_FIELD(QUOR3SamplingParams, repeat_penalty);
  SESSION_FIELD(QUOR3SamplingParams, frequency_penalty);
  SESSION_FIELD(QUOR3SamplingParams, presence_penalty);
  SESSION_SIZEOF(QUOR3SamplingParams);
  SESSION_FIELD(QUOR3VocabInfo, vocab_size);
  SESSION_FIELD(QUOR3VocabInfo, special_bos_id);
  SESSION_FIELD(QUOR3VocabInfo, n_special_bos_id);
  SESSION_FIELD(QUOR3VocabInfo, special_eos_id);
  SESSION_FIELD(QUOR3VocabInfo, n_special_eos_id);
  SESSION_FIELD(QUOR3VocabInfo, linefeed_id);
  SESSION_FIELD(QUOR3VocabInfo, skip_special_token);
  SESSION_FIELD(QUOR3VocabInfo, ignore_eos_token);
  SESSION_SIZEOF(QUOR3VocabInfo);
  SESSION_FIELD(QUOR3LLMExtendParam, base_domain_id);
  SESSION_FIELD(QUOR3LLMExtendParam, embed_flash);
  SESSION_FIELD(QUOR3LLMExtendParam, reserved);
  SESSION_SIZEOF(QUOR3LLMExtendParam);
  SESSION_FIELD(QUOR3LLMParam, logits_name);
  SESSION_FIELD(QUOR3LLMParam, max_context_len);
  SESSION_FIELD(QUOR3LLMParam, max_new_tokens);
  SESSION_FIELD(QUOR3LLMParam, vocab_info);
  SESSION_FIELD(QUOR3LLMParam, sampling_param);
  SESSION_FIELD(QUOR3LLMParam, extend_param);
  SESSION_SIZEOF(QUOR3LLMParam);
  SESSION_FIELD(QUOR3LLMTensor, name);
  SESSION_FIELD(QUOR3LLMTensor, prompt);
  SESSION_FIELD(QUOR3LLMTensor, embed);
  SESSION_FIELD(QUOR3LLMTensor, n_tokens);
  SESSION_FIELD(QUOR3LLMTensor, enable_thinking);
  SESSION_SIZEOF(QUOR3LLMTensor);
  SESSION_FIELD(QUOR3AuxTensor, mem);
  SESSION_FIELD(QUOR3AuxTensor, attr);
  SESSION_SIZEOF(QUOR3AuxTensor);
  SESSION_FIELD(QUOR3Image, image_embed);
  SESSION_FIELD(QUOR3Image, n_image);
  SESSION_FIELD(QUOR3Image, n_image_tokens);
  SESSION_FIELD(QUOR3Image, embed_size);
  SESSION_FIELD(QUOR3Image, image_width);
  SESSION_FIELD(QUOR3Image, image_height);
  SESSION_SIZEOF(QUOR3Image);
  SESSION_FIELD(QUOR3Audio, audio_embed);
  SESSION_FIELD(QUOR3Audio, n_audio_tokens);
  SESSION_FIELD(QUOR3Audio, embed_size);
  SESSION_SIZEOF(QUOR3Audio);
  SESSION_FIELD(QUOR3Video, video_embed);
  SESSION_FIELD(QUOR3Video, n_frames);
  SESSION_FIELD(QUOR3Video, n_video_tokens);
  SESSION_FIELD(QUOR3Video, embed_size);
  SESSION_SIZEOF(QUOR3Video);
  SESSION_FIELD(QUOR3LLMMultiModelTensor, name);
  SESSION_FIELD(QUOR3LLMMultiModelTensor, prompt);
  SESSION_FIELD(QUOR3LLMMultiModelTensor, enable_thinking);
  SESSION_FIELD(QUOR3LLMMultiModelTensor, image);
  SESSION_FIELD(QUOR3LLMMultiModelTensor, audio);
  SESSION_FIELD(QUOR3LLMMultiModelTensor, video);
  SESSION_SIZEOF(QUOR3LLMMultiModelTensor);
  SESSION_FIELD(QUOR3LLMInput, input_type);
  SESSION_FIELD(QUOR3LLMInput, input_union);
  SESSION_SIZEOF(QUOR3LLMInput);
  SESSION_FIELD(QUOR3LLMInferParam, keep_history);
  SESSION_FIELD(QUOR3LLMInferParam, max_new_tokens);
  SESSION_SIZEOF(QUOR3LLMInferParam);
  SESSION_FIELD(QUORGENResult, token_ids);
  SESSION_FIELD(QUORGENResult, num_tokens);
  SESSION_SIZEOF(QUORGENResult);
  SESSION_FIELD(QUORGENResultLastHiddenLayer, hidden_states);
  SESSION_FIELD(QUORGENResultLastHiddenLayer, embd_size);
  SESSION_FIELD(QUORGENResultLastHiddenLayer, num_tokens);
  SESSION_SIZEOF(QUORGENResultLastHiddenLayer);
  SESSION_FIELD(QUORGENRunState, n_prefill_tokens);
  SESSION_FIELD(QUORGENRunState, n_decode_tokens);
  SESSION_SIZEOF(QUORGENRunState);
  SESSION_FIELD(QUORGENCallback, result_callback);
  SESSION_FIELD(QUORGENCallback, result_userdata);
  SESSION_FIELD(QUORGENCallback, embed_callback);
  SESSION_FIELD(QUORGENCallback, embed_userdata);
  SESSION_FIELD(QUORGENCallback, sampling_callback);
  SESSION_FIELD(QUORGENCallback, sampling_userdata);
  SESSION_FIELD(QUORGENCallback, tokenizer_callback);
  SESSION_FIELD(QUORGENCallback, tokenizer_userdata);
  SESSION_FIELD(QUORGENCallback, hidden_layer_callback);
  SESSION_FIELD(QUORGENCallback, hidden_layer_userdata);
  SESSION_SIZEOF(QUORGENCallback);
  return out;
}

}  // namespace

// ------------------------------------------------------------ entry points
extern "C" {

QUOR3_API void* quor3_session_init(quor3_context ctx, QUOR3LLMParam* params, int n_params) {
  auto lk = sim::lock();
  sim::Call call("quor3_session_init");
  call.hex("ctx", ctx);
  // The parameter record is journaled only when the count says at least one is present.
  journal_record(call, "param", n_params >= 1 ? params : nullptr);
  call.num("n_params", n_params);
  if (params && n_params >= 1) call.text("logits_name", params->logits_name);
  return call.finish_ptr("session", [&]() -> void* {
    // Exactly one parameter record is accepted. A negative vocabulary or a non-positive context
    // length yields no session. A zero vocabulary passes here but makes every run fail.
    if (!sim::find_context(ctx) || !params || n_params != 1) return nullptr;
    if (params->vocab_info.vocab_size < 0 || params->max_context_len <= 0) return nullptr;
    auto s = std::make_unique<Session>();
    s->ctx = ctx;
    // The record is copied byte for byte, so pointers inside it, such as logits_name, still point
    // at the caller's memory.
    std::memcpy(&s->param, params, sizeof(QUOR3LLMParam));
    Sessions& all = sessions();
    // The counter only grows, so a destroyed handle is never reused and later calls with it fail
    // lookup.
    const uintptr_t handle = all.next;
    all.next += kSessionStep;
    all.live.emplace(handle, std::move(s));
    return reinterpret_cast<void*>(handle);
  });
}

QUOR3_API int quor3_session_set_callback(void* session, QUORGENCallback* callback) {
  auto lk = sim::lock();
  sim::Call call("quor3_session_set_callback");
  call.ptr("session", session);
  journal_record(call, "callback", callback);
  return call.finish([&]() -> int {
    Session* s = find_session(session);
    if (!s) return QUOR3_ERR_SESSION_INVALID;
    if (!callback) return QUOR3_ERR_PARAM_INVALID;
    // The whole record is copied, so later changes to the caller's struct have no effect.
    s->callback = *callback;
    return QUOR3_SUCC;
  });
}

QUOR3_API int quor3_session_set_chat_template(void* session, const char* system_prompt,
                                              const char* prompt_prefix,
                                              const char* prompt_postfix) {
  auto lk = sim::lock();
  sim::Call call("quor3_session_set_chat_template");
  call.ptr("session", session);
  call.text("system", system_prompt).text("prefix", prompt_prefix).text("postfix", prompt_postfix);
  return call.finish([&]() -> int {
    Session* s = find_session(session);
    if (!s) return QUOR3_ERR_SESSION_INVALID;
    // A null pointer clears that part, and each call replaces all three parts.
    auto keep = [](const char* text) {
      return text ? std::optional<std::string>(text) : std::nullopt;
    };
    s->system_prompt = keep(system_prompt);
    s->prompt_prefix = keep(prompt_prefix);
    s->prompt_postfix = keep(prompt_postfix);
    return QUOR3_SUCC;
  });
}

QUOR3_API int quor3_session_run(void* session, QUOR3LLMInput* inputs, int n_inputs,
                                QUOR3LLMInferParam* infer) {
  auto lk = sim::lock();
  sim::Call call("quor3_session_run");
  call.ptr("session", session).num("n_inputs", n_inputs);
  journal_record(call, "infer", infer);
  // Every record up to n_inputs is journaled before any validation; a null array is journaled as
  // "null".
  if (inputs) {
    for (int i = 0; i < n_inputs; ++i) {
      journal_record(call, ("in" + std::to_string(i)).c_str(), &inputs[i]);
    }
  } else {
    call.word("inputs", "null");
  }
  return call.finish([&]() -> int {
    Session* s = find_session(session);
    if (!s) return QUOR3_ERR_SESSION_INVALID;
    // A max_new_tokens of zero is allowed and gives no decode steps.
    if (!infer || infer->max_new_tokens < 0) return QUOR3_ERR_PARAM_INVALID;
    if (!inputs || n_inputs < 1) return QUOR3_ERR_INPUT_INVALID;

    // Everything the run needs is copied here: the lock is released around
    // each callback, and the session may be changed or destroyed meanwhile.
    const long long vocab = s->param.vocab_info.vocab_size;
    // Only the first end-of-sequence id is compared during decode.
    const int32_t eos = s->param.vocab_info.special_eos_id[0];
    const int dim = sessions().embed_dim;
    // A session without callbacks runs with all-null callbacks, so a text prompt then fails for
    // lack of an embedding callback.
    const QUORGENCallback cb = s->callback.value_or(QUORGENCallback{});
    const int32_t max_new = infer->max_new_tokens;

    Plan plan;
    // A zero vocabulary is passed as 1 so that read_inputs never divides by zero; the run still
    // fails below.
    int ret = read_inputs(*s, call, inputs, n_inputs, dim, vocab > 0 ? vocab : 1, plan);
    if (ret != QUOR3_SUCC) return ret;
    // history holds the previous run's final value, so with keep_history a repeated prompt
    // generates different tokens.
    if (infer->keep_history) plan.seed += s->history;
    // Cleared before any callback, so a failed run leaves zero counts.
    s->last = QUORGENRunState{};

    // Calls out without the lock; false when the session went away meanwhile.
    auto call_out = [&](auto&& fn) {
      // The lock is always re-taken before returning, and the session is looked up again because
      // `s` may dangle afterwards.
      lk.unlock();
      fn();
      lk.lock();
      return find_session(session) != nullptr;
    };
    // Empty result sent with a final or error state; it carries no token.
    QUORGENResult nothing{};
    // Reports QUORGEN_RUN_ERROR to the result callback, if there is one, and turns the run into
    // QUOR3_ERR_FAIL. If the session vanished during that callback, QUOR3_ERR_SESSION_INVALID is
    // returned instead.
    auto fail = [&]() -> int {
      if (cb.result_callback) {
        if (!call_out([&] { cb.result_callback(cb.result_userdata, &nothing, QUORGEN_RUN_ERROR); })) {
          return QUOR3_ERR_SESSION_INVALID;
        }
      }
      call.word("state", "error");
      return QUOR3_ERR_FAIL;
    };
    if (vocab <= 0) return fail();

    // Tokenizer: one token per byte of the templated prompt.
    std::vector<int32_t> ids;
    // Example with vocab 100: a plan seed of 130 gives 30. The prompt "Az" then adds 65 and 122 %
    // 100 = 22, which gives 117 % 100 = 17.
    long long seed = plan.seed % vocab;
    if (plan.has_text) {
      call.text("text", plan.text.c_str());
      // Keeps the byte size of the rows, tokens * dim * 2, within INT32_MAX.
      if (plan.text.size() > static_cast<size_t>(INT32_MAX) / (2 * dim)) return fail();
      for (unsigned char b : plan.text) {
        ids.push_back(static_cast<int32_t>(b % vocab));
        seed = (seed + ids.back()) % vocab;
      }
    }

    // Prefill: the embedding rows of the prompt tokens.
    std::vector<uint16_t> rows;
    long long n_prefill = plan.mm_tokens;
    // An embedding input supplies its rows directly and skips the embedding callback.
    if (plan.embed) {
      const size_t n = plan.embed->n_tokens * dim;
      rows.assign(plan.embed->embed, plan.embed->embed + n);
      n_prefill += static_cast<long long>(plan.embed->n_tokens);
    } else if (!ids.empty()) {
      if (!cb.embed_callback) return fail();
      // Rows start filled with kHalfNaN, so any value the callback does not write fails the check
      // below.
      rows.assign(ids.size() * dim, kHalfNaN);
      int answer = -1;
      const size_t size = rows.size() * sizeof(uint16_t);
      if (!call_out([&] {
            answer = cb.embed_callback(cb.embed_userdata, ids.data(),
                                       static_cast<int32_t>(ids.size()), rows.data(), size);
          })) {
        return QUOR3_ERR_SESSION_INVALID;
      }
      call.num("embed_answer", answer);
      // Any nonzero answer from the embedding callback fails the run.
      if (answer != 0) return fail();
      // The same token id must get identical rows each time it appears; first_row maps each id to
      // its first position for that comparison.
      std::map<int32_t, size_t> first_row;
      for (size_t t = 0; t < ids.size(); ++t) {
        const uint16_t* row = rows.data() + t * dim;
        for (int j = 0; j < dim; ++j) {
          if (!std::isfinite(half_to_double(row[j]))) return fail();
        }
        auto seen = first_row.emplace(ids[t], t);
        if (!seen.second &&
            std::memcmp(row, rows.data() + seen.first->second * dim, dim * sizeof(uint16_t))) {
          return fail();
        }
      }
      n_prefill += static_cast<long long>(ids.size());
    }
    // Every half value of the prompt rows adds its value_term, so the rows change the tokens
    // generated.
    for (uint16_t h : rows) seed = (seed + value_term(half_to_double(h), vocab)) % vocab;

    // Decode.
    int32_t n_decode = 0;
    int state = QUORGEN_RUN_MAX_NEW_TOKEN_REACHED;
    for (int32_t k = 0; k < max_new; ++k) {
      // Tokens step by 31 modulo vocab from seed + 7: with seed 17 and vocab 100 they are 24, 55,
      // 86, 17.
      int32_t token = static_cast<int32_t>((seed + 31LL * k + 7) % vocab);
      // The end-of-sequence token is neither counted nor reported; generation stops with
      // QUORGEN_RUN_FINISH.
      if (token == eos) {
        state = QUORGEN_RUN_FINISH;
        break;
      }
      ++n_decode;
      if (cb.result_callback) {
        // Each result carries one token, whose storage lives only for the duration of the
        // callback.
        QUORGENResult result{&token, 1};
        if (!call_out([&] { cb.result_callback(cb.result_userdata, &result, QUORGEN_RUN_NORMAL); })) {
          return QUOR3_ERR_SESSION_INVALID;
        }
      }
    }
    // The final state goes out once, with an empty result, after the last token.
    if (cb.result_callback) {
      if (!call_out([&] { cb.result_callback(cb.result_userdata, &nothing, state); })) {
        return QUOR3_ERR_SESSION_INVALID;
      }
    }
    // Looked up again after any callbacks; the handle is live here because every call_out above
    // returned true.
    s = find_session(session);
    s->last.n_prefill_tokens = static_cast<int32_t>(n_prefill);
    s->last.n_decode_tokens = n_decode;
    // The stored history is the final seed plus the decode count: seed 17 with 3 tokens decoded
    // stores 20 for a vocab of 100.
    s->history = (seed + n_decode) % vocab;
    call.num("seed", seed).num("prefill", n_prefill).num("decode", n_decode);
    call.word("state", state == QUORGEN_RUN_FINISH ? "finish" : "max_new_tokens");
    return QUOR3_SUCC;
  });
}

QUOR3_API int quor3_session_query_state(void* session, QUORGENRunState* state) {
  auto lk = sim::lock();
  sim::Call call("quor3_session_query_state");
  call.ptr("session", session);
  journal_record(call, "state", state);
  return call.finish([&]() -> int {
    Session* s = find_session(session);
    if (!s) return QUOR3_ERR_SESSION_INVALID;
    if (!state) return QUOR3_ERR_PARAM_INVALID;
    *state = s->last;
    // Both counts are zero before any run and after a failed run.
    call.num("n_prefill_tokens", state->n_prefill_tokens);
    call.num("n_decode_tokens", state->n_decode_tokens);
    return QUOR3_SUCC;
  });
}

QUOR3_API int quor3_session_destroy(void* session) {
  auto lk = sim::lock();
  sim::Call call("quor3_session_destroy");
  call.ptr("session", session);
  return call.finish([&]() -> int {
    if (!find_session(session)) return QUOR3_ERR_SESSION_INVALID;
    // Erasing destroys the session; a run waiting on a callback notices on its next relock and
    // returns QUOR3_ERR_SESSION_INVALID.
    sessions().live.erase(reinterpret_cast<uintptr_t>(session));
    return QUOR3_SUCC;
  });
}

// ---------------------------------------------------- test-control interface
QUOR3_API void quor3sim_set_embed_dim(int dim) {
  auto lk = sim::lock();
  // An out-of-range dimension falls back to the default instead of being clamped, so 0 and 70000
  // both give 16.
  sessions().embed_dim = dim >= 1 && dim <= kMaxEmbedDim ? dim : kDefaultEmbedDim;
}

// Restores only the embedding dimension; live sessions and the handle counter are left as they
// are.
QUOR3_API void quor3sim_session_reset(void) {
  auto lk = sim::lock();
  sessions().embed_dim = kDefaultEmbedDim;
}

QUOR3_API int quor3sim_live_sessions(void) {
  auto lk = sim::lock();
  // Number of sessions created and not yet destroyed.
  return static_cast<int>(sessions().live.size());
}

QUOR3_API const char* quor3sim_session_layout(void) {
  // Built on the first call and kept for the life of the program, so the returned pointer stays
  // valid.
  static const std::string text = describe_session_records();
  return text.c_str();
}

}  // extern "C"
