// The Python module g16 over the C interface: keys held as handles, texts
// turned into Python values by the json module, the GIL released while a
// proof or a check runs.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "g16/g16.h"

namespace py = pybind11;

namespace {

// g16.Error: the status as `code` (a name, as g16_status_name gives it) and the message.
PyObject* errorType = nullptr;

[[noreturn]] void Raise(int status, const g16_error& e) {
  py::object err = py::reinterpret_borrow<py::object>(errorType)(std::string(e.message));
  err.attr("code") = std::string(g16_status_name(status));
  PyErr_SetObject(errorType, err.ptr());
  throw py::error_already_set();
}

void Check(int status, const g16_error& e) {
  if (status != G16_OK) Raise(status, e);
}

struct Texts {
  char* proof = nullptr;
  char* pub = nullptr;
  ~Texts() {
    g16_free(proof);
    g16_free(pub);
  }
};

class Key {
 public:
  // A path, or the bytes of a key file.
  Key(const py::object& source, int threads) {
    g16_error e{};
    g16_key* k = nullptr;
    int status;
    if (py::isinstance<py::bytes>(source) || py::isinstance<py::bytearray>(source)) {
      const std::string bytes = source.cast<std::string>();
      py::gil_scoped_release unlocked;
      status = g16_key_load_buffer(bytes.data(), bytes.size(), threads, &k, &e);
    } else {
      const std::string path = py::str(py::module_::import("os").attr("fspath")(source));
      py::gil_scoped_release unlocked;
      status = g16_key_load_file(path.c_str(), threads, &k, &e);
    }
    Check(status, e);
    key_.reset(k);
    Check(g16_key_get_info(k, &info_, &e), e);
  }

  py::tuple Prove(const py::bytes& witness, int threads) const {
    // The bytes stay referenced (and unchanged: bytes are immutable) while the GIL is released.
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(witness.ptr(), &data, &size) != 0) throw py::error_already_set();
    Texts t;
    g16_error e{};
    int status;
    {
      py::gil_scoped_release unlocked;
      status = g16_prove_alloc(key_.get(), data, static_cast<size_t>(size), threads, &t.proof, &t.pub, &e);
    }
    Check(status, e);
    py::object loads = py::module_::import("json").attr("loads");
    return py::make_tuple(loads(t.proof), loads(t.pub));
  }

  const g16_key_info& info() const { return info_; }

 private:
  struct Free {
    void operator()(g16_key* k) const { g16_key_free(k); }
  };
  std::unique_ptr<g16_key, Free> key_;
  g16_key_info info_{};
};

// A dict or list as JSON text; a str or bytes is taken as the text itself.
std::string Text(const py::object& v) {
  if (py::isinstance<py::str>(v) || py::isinstance<py::bytes>(v)) return v.cast<std::string>();
  return py::module_::import("json").attr("dumps")(v).cast<std::string>();
}

bool Verify(const py::object& vk, const py::object& pub, const py::object& proof) {
  const std::string v = Text(vk), s = Text(pub), p = Text(proof);
  g16_error e{};
  int valid = 0, status;
  {
    py::gil_scoped_release unlocked;
    status = g16_verify(v.data(), v.size(), s.data(), s.size(), p.data(), p.size(), &valid, &e);
  }
  Check(status, e);
  return valid == 1;
}

}  // namespace

PYBIND11_MODULE(g16, m) {
  m.doc() = "Groth16 proofs over BN254: g16's C library";
  m.attr("__version__") = g16_version();
  errorType = PyErr_NewException("g16.Error", PyExc_Exception, nullptr);
  m.attr("Error") = py::handle(errorType);
  py::class_<Key>(m, "Key")
      .def(py::init<const py::object&, int>(), py::arg("source"), py::arg("threads") = 0,
           "Loads a proving key (.zkey or legacy JSON) from a path or from bytes")
      .def("prove", &Key::Prove, py::arg("witness"), py::arg("threads") = 0,
           "(proof, public signals) from a witness (.wtns or JSON bytes), as g16 prove writes them")
      .def_property_readonly("format",
                             [](const Key& k) { return k.info().format == G16_KEY_ZKEY ? "zkey" : "legacy"; })
      .def_property_readonly("n_vars", [](const Key& k) { return k.info().n_vars; })
      .def_property_readonly("n_public", [](const Key& k) { return k.info().n_public; })
      .def_property_readonly("domain_size", [](const Key& k) { return k.info().domain_size; });
  m.def("verify", &Verify, py::arg("vk"), py::arg("public"), py::arg("proof"),
        "True when the proof is valid for the public signals under the verification key");
}
