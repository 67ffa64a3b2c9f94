// The Node.js binding over the C interface: every load, proof and check runs
// on a worker thread of libuv's pool (Napi::AsyncWorker), never on the event
// loop; a key is an external value that frees its handle when collected.
#include <napi.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "g16/g16.h"

namespace {

// A rejection's error: the message, and the status name as `code`.
Napi::Error ToError(Napi::Env env, int status, const std::string& message) {
  Napi::Error e = Napi::Error::New(env, message);
  e.Set("code", Napi::String::New(env, g16_status_name(status)));
  return e;
}

// Pairs the C key with the facts read from it. The struct has no destructor, so whoever holds it
// must call g16_key_free: first LoadJob, then the finalizer of the External.
struct KeyHandle {
  g16_key* key = nullptr;
  g16_key_info info{};
};

// A worker that settles a promise: Run on the pool, then Settle on the loop.
class Job : public Napi::AsyncWorker {
 public:
  // The Deferred is made here because constructors run on the event loop, where creating JS values
  // is allowed.
  explicit Job(Napi::Env env) : Napi::AsyncWorker(env), deferred_(Napi::Promise::Deferred::New(env)) {}
  // Jobs are created with new and never deleted by the callers: once queued, the AsyncWorker
  // deletes itself after it has settled.
  Napi::Promise Start() {
    Queue();
    return deferred_.Promise();
  }

 protected:
  // Runs on a pool thread, so it must touch no Napi value; it leaves its output in members for
  // Result, which is called on the loop and only after G16_OK.
  virtual int Run(g16_error& e) = 0;
  virtual Napi::Value Result(Napi::Env env) = 0;

 private:
  // A failing C call is no exception here: its status is stored and OnOK turns it into a
  // rejection. OnError is reached only when Execute throws.
  void Execute() override { status_ = Run(error_); }
  void OnOK() override {
    Napi::Env env = Env();
    if (status_ != G16_OK) {
      deferred_.Reject(ToError(env, status_, error_.message).Value());
      return;
    }
    deferred_.Resolve(Result(env));
  }
  void OnError(const Napi::Error& e) override { deferred_.Reject(e.Value()); }

  Napi::Promise::Deferred deferred_;
  int status_ = G16_OK;
  g16_error error_{};
};

// A missing or non-numeric argument gives 0, and a fraction is cut off, so 2.7 becomes 2.
int Threads(const Napi::CallbackInfo& info, size_t i) {
  return info.Length() > i && info[i].IsNumber() ? info[i].As<Napi::Number>().Int32Value() : 0;
}

class LoadJob : public Job {
 public:
  LoadJob(Napi::Env env, std::string path, std::vector<uint8_t> bytes, bool fromPath, int threads)
      : Job(env), path_(std::move(path)), bytes_(std::move(bytes)), fromPath_(fromPath), threads_(threads) {}

 protected:
  int Run(g16_error& e) override {
    const int s = fromPath_ ? g16_key_load_file(path_.c_str(), threads_, &handle_.key, &e)
                            : g16_key_load_buffer(bytes_.data(), bytes_.size(), threads_, &handle_.key, &e);
    bytes_ = {};
    // The info is read only from a key that loaded. If this second call fails, the promise is
    // rejected and the destructor still frees the key.
    return s == G16_OK ? g16_key_get_info(handle_.key, &handle_.info, &e) : s;
  }
  Napi::Value Result(Napi::Env env) override {
    // Ownership moves to the heap copy; the exchange leaves handle_.key null, so ~LoadJob does not
    // free the key that JS now holds.
    auto* h = new KeyHandle(std::exchange(handle_, {}));
    Napi::Object o = Napi::Object::New(env);
    o.Set("handle", Napi::External<KeyHandle>::New(env, h, [](Napi::Env, KeyHandle* k) {
      g16_key_free(k->key);
      delete k;
    }));
    o.Set("format", Napi::String::New(env, h->info.format == G16_KEY_ZKEY ? "zkey" : "legacy"));
    // JS numbers are doubles, exact for whole numbers up to 2^53.
    o.Set("nVars", Napi::Number::New(env, static_cast<double>(h->info.n_vars)));
    o.Set("nPublic", Napi::Number::New(env, static_cast<double>(h->info.n_public)));
    o.Set("domainSize", Napi::Number::New(env, static_cast<double>(h->info.domain_size)));
    return o;
  }
  // Frees the key when Result never took it over, as after a failed g16_key_get_info.
  ~LoadJob() override { g16_key_free(handle_.key); }

 private:
  std::string path_;
  std::vector<uint8_t> bytes_;
  bool fromPath_;
  int threads_;
  KeyHandle handle_;
};

// loadKey(pathOrBuffer, threads) -> Promise<{handle, format, nVars, nPublic, domainSize}>
Napi::Value LoadKey(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // A wrong argument throws at once, in the caller's own stack, instead of rejecting a promise.
  if (info.Length() < 1 || !(info[0].IsString() || info[0].IsBuffer() || info[0].IsTypedArray()))
    throw Napi::TypeError::New(env, "loadKey: want a path or a Buffer");
  if (info[0].IsString())
    return (new LoadJob(env, info[0].As<Napi::String>(), {}, true, Threads(info, 1)))->Start();
  // The bytes are copied: the caller may change or drop its buffer at once.
  Napi::TypedArray t = info[0].As<Napi::TypedArray>();
  // A view may begin partway into its ArrayBuffer, so offset and length are taken in bytes: a
  // Uint16Array of 5 elements at byte offset 8 copies bytes 8 to 17.
  const uint8_t* p = static_cast<const uint8_t*>(t.ArrayBuffer().Data()) + t.ByteOffset();
  return (new LoadJob(env, "", std::vector<uint8_t>(p, p + t.ByteLength()), false, Threads(info, 1)))->Start();
}

class ProveJob : public Job {
 public:
  ProveJob(Napi::Env env, Napi::External<KeyHandle> key, Napi::TypedArray witness, int threads)
      : Job(env), handle_(key.Data()), threads_(threads) {
    // Both stay alive (the key's handle is not collected, the witness not moved) until the proof is done.
    key_ = Napi::Persistent(key);
    witness_ = Napi::Persistent(witness.As<Napi::Object>());
    // The address is taken here because Run may not ask JS for it. The witness is not copied,
    // unlike the key bytes in LoadKey, so the caller must leave it unchanged until the promise
    // settles.
    data_ = static_cast<const uint8_t*>(witness.ArrayBuffer().Data()) + witness.ByteOffset();
    size_ = witness.ByteLength();
  }

 protected:
  int Run(g16_error& e) override {
    return g16_prove_alloc(handle_->key, data_, size_, threads_, &proof_, &pub_, &e);
  }
  Napi::Value Result(Napi::Env env) override {
    Napi::Object o = Napi::Object::New(env);
    o.Set("proof", Napi::String::New(env, proof_));
    o.Set("publicSignals", Napi::String::New(env, pub_));
    return o;
  }
  // Runs after the promise has settled, when Result has already copied both texts into JS strings.
  ~ProveJob() override {
    g16_free(proof_);
    g16_free(pub_);
  }

 private:
  Napi::Reference<Napi::External<KeyHandle>> key_;
  Napi::ObjectReference witness_;
  // Borrowed: the External pinned by key_ owns it.
  KeyHandle* handle_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  int threads_;
  char* proof_ = nullptr;
  char* pub_ = nullptr;
};

// proveWith(key, witnessBuffer, threads) -> Promise<{proof: text, publicSignals: text}>
Napi::Value ProveWith(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 2 || !info[0].IsObject() || !info[1].IsTypedArray())
    throw Napi::TypeError::New(env, "prove: want a key and a Buffer");
  // The key is the object loadKey resolved to; only its handle property is used.
  Napi::Value handle = info[0].As<Napi::Object>().Get("handle");
  if (!handle.IsExternal()) throw Napi::TypeError::New(env, "prove: not a loaded key");
  return (new ProveJob(env, handle.As<Napi::External<KeyHandle>>(), info[1].As<Napi::TypedArray>(), Threads(info, 2)))
      ->Start();
}

class VerifyJob : public Job {
 public:
  VerifyJob(Napi::Env env, std::string vk, std::string pub, std::string proof)
      : Job(env), vk_(std::move(vk)), pub_(std::move(pub)), proof_(std::move(proof)) {}

 protected:
  int Run(g16_error& e) override {
    return g16_verify(vk_.data(), vk_.size(), pub_.data(), pub_.size(), proof_.data(), proof_.size(), &valid_, &e);
  }
  // A proof that is checked and refused resolves to false; a status other than G16_OK rejects
  // instead.
  Napi::Value Result(Napi::Env env) override { return Napi::Boolean::New(env, valid_ == 1); }

 private:
  // Own copies of the texts, so Run needs no reference to the JS strings.
  std::string vk_, pub_, proof_;
  int valid_ = 0;
};

// verifyTexts(vk, public, proof) -> Promise<boolean>, each a JSON text.
Napi::Value VerifyTexts(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 3 || !info[0].IsString() || !info[1].IsString() || !info[2].IsString())
    throw Napi::TypeError::New(env, "verify: want three JSON texts");
  return (new VerifyJob(env, info[0].As<Napi::String>(), info[1].As<Napi::String>(), info[2].As<Napi::String>()))
      ->Start();
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("loadKey", Napi::Function::New(env, LoadKey));
  exports.Set("proveWith", Napi::Function::New(env, ProveWith));
  exports.Set("verifyTexts", Napi::Function::New(env, VerifyTexts));
  // A plain string fixed when the addon loads, not a function like the others.
  exports.Set("version", Napi::String::New(env, g16_version()));
  return exports;
}

}  // namespace

NODE_API_MODULE(g16, Init)
