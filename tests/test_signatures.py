"""What introspection shows of the three modules: every public method and
function has its real parameter names and defaults and a one-line docstring,
as a function written in Python would."""
import inspect
import pydoc

import numpy as np
import pytest

from quor3lite.api import quor_utils
from quor3lite.api.quor3_runtime import QUOR3Runtime, nchw_to_nc1hwc2
from quor3lite.api.quor3_session import QUOR3Session

RUNTIME = {
    "__init__": "(self, target)",
    "_load_library": "(self)",
    "quor_init": "(self, device_id=None)",
    "load_model_from_path": "(self, model_path, weight_path)",
    "load_model_from_data": "(self, quor3_data, weight_data)",
    "model_init": "(self, quor3_config)",
    "get_io_num": "(self)",
    "get_input_tensor_attr": "(self, index)",
    "get_output_tensor_attr": "(self, index)",
    "list_devices": "(self)",
    "create_mem": "(self, size, core_id, flags)",
    "mem_sync": "(self, quor3_tensor_mem, sync_type)",
    "destroy_mem": "(self, quor3_tensor_mem)",
    "creat_inputs": "(self, inp_num)",
    "get_inputs_tensor_attr": "(self)",
    "get_outputs_tensor_attr": "(self)",
    "creat_outputs": "(self, outp_num)",
    "creat_tensor": "(self)",
    "destroy_tensor": "(self)",
    "set_input_tensor": "(self, inputs, data_format)",
    "run": "(self)",
    "get_tensor_shape": "(self, attr)",
    "get_outputs": "(self)",
    "destroy": "(self)",
    "release": "(self)",
    "get_sdk_version": "(self)",
}

SESSION = {
    "__init__": "(self, lib, context)",
    "get_input_tensor_attr": "(self, index)",
    "get_output_tensor_attr": "(self, index)",
    "get_io_num": "(self)",
    "get_inputs_tensor_attr": "(self)",
    "get_outputs_tensor_attr": "(self)",
    "result_callback": "(self, userdata, result_ptr, state)",
    "embed_callback": "(self, userdata, tokens_ptr, num_tokens, embded, length)",
    "mem_sync": "(self, quor3_tensor_mem, sync_type)",
    "update_aux_tensor": "(self, aux, np_data)",
    "destroy_tensor": "(self)",
    "creat_Aux": "(self, aux)",
    "set_llm_inputs": "(self, prompt, embed, inputs=None, name='input_embeds', n_inputs=1, enable_thinking=False)",
    "set_llm_param": "(self, args)",
    "enable_lora": "(self)",
    "disable_lora": "(self)",
    "query_lora": "(self)",
    "set_chat_template": "(self, system_prompt, prompt_prefix, prompt_postfix)",
    "set_kvcache_policy": "(self)",
    "load_kvcache": "(self)",
    "save_kvcache": "(self)",
    "clear_kvcache": "(self)",
    "init": "(self)",
    "set_callback": "(self, callback, embed_path)",
    "run": "(self, keep_history=None, max_new_tokens=None)",
    "destroy_mem": "(self, quor3_tensor_mem)",
    "destroy": "(self)",
}

FUNCTIONS = {
    nchw_to_nc1hwc2: "(src_data, sub_c, align_stride, align_hw)",
    quor_utils.init_dump_file: "(filepath)",
    quor_utils.dump_stdout_str: "(text, file_path)",
    quor_utils.version_compare: "(ver1, ver2)",
    quor_utils.fetch_quor_file_extension: "(file_type)",
    quor_utils.exec_command: "(cmd, use_shell=False)",
    quor_utils.exec_adb_command: "(adb_path, device_id, cmd)",
}

CASES = ([pytest.param(QUOR3Runtime, n, s, id="QUOR3Runtime." + n) for n, s in RUNTIME.items()]
         + [pytest.param(QUOR3Session, n, s, id="QUOR3Session." + n) for n, s in SESSION.items()])


def summary(obj):
    """The docstring's first line; the docstring must have one."""
    doc = inspect.getdoc(obj)
    assert doc and doc.strip(), obj
    return doc.splitlines()[0]


@pytest.mark.parametrize("table, cls", [(RUNTIME, QUOR3Runtime), (SESSION, QUOR3Session)],
                         ids=["QUOR3Runtime", "QUOR3Session"])
def test_the_table_covers_every_method(table, cls):
    methods = [n for n, v in vars(cls).items() if callable(v) and (n == "__init__" or not n.startswith("__"))]
    assert sorted(methods) == sorted(table)


@pytest.mark.parametrize("cls, name, text", CASES)
def test_method_signature_and_docstring(cls, name, text):
    method = getattr(cls, name)
    assert str(inspect.signature(method)) == text
    line = summary(method)
    # The docstring says what the method does; it is not the signature again.
    assert not line.startswith(name + "(") and "object" not in line.split(" ")[0]


@pytest.mark.parametrize("func, text", [pytest.param(f, s, id=f.__name__) for f, s in FUNCTIONS.items()])
def test_function_signature_and_docstring(func, text):
    assert str(inspect.signature(func)) == text
    assert not summary(func).startswith(func.__name__ + "(")


def test_bound_methods_and_classes_drop_self():
    rt = QUOR3Runtime.__new__(QUOR3Runtime)
    assert str(inspect.signature(rt.quor_init)) == "(device_id=None)"
    assert str(inspect.signature(QUOR3Runtime)) == "(target)"
    assert str(inspect.signature(QUOR3Session)) == "(lib, context)"
    assert QUOR3Runtime.__doc__ and "--" not in QUOR3Runtime.__doc__

    class Camera(QUOR3Runtime):
        def __init__(self, target, camera_id=0):
            super().__init__(target)

    assert str(inspect.signature(Camera)) == "(target, camera_id=0)"


def test_help_shows_parameters_and_docstrings():
    text = pydoc.render_doc(QUOR3Session, renderer=pydoc.plaintext)
    assert "set_llm_inputs(self, prompt, embed, inputs=None, name='input_embeds', n_inputs=1, " in text
    assert summary(QUOR3Session.run) in text
    assert "object" not in text.split("run(self", 1)[1].split(")", 1)[0]


@pytest.mark.parametrize("call, expected", [
    pytest.param(lambda: quor_utils.version_compare(ver2="1.2.3", ver1="1.10.0"), 1, id="utils-keywords"),
    pytest.param(lambda: quor_utils.exec_command(cmd=["true"], use_shell=False)[0], 0, id="utils-default-by-name"),
    pytest.param(lambda: nchw_to_nc1hwc2(align_hw=4, align_stride=2, sub_c=2, src_data=np.ones((1, 3, 2, 2), "f4")),
                 nchw_to_nc1hwc2(np.ones((1, 3, 2, 2), "f4"), 2, 2, 4), id="pack-keywords"),
])
def test_keyword_arguments_keep_working(call, expected):
    assert np.array_equal(call(), expected)


def test_keyword_arguments_reach_the_methods(runtime, models):
    assert runtime.load_model_from_path(model_path=str(models / "no_inputs.q3m"), weight_path=None) == 0
    assert runtime.get_output_tensor_attr(index=0).n_elems == 6
    s = QUOR3Session(lib=runtime.lib, context=runtime.context)
    s.set_llm_inputs(prompt="hi", embed=None, n_inputs=1)
    assert s.n_inputs == 1
    with pytest.raises(TypeError, match="unexpected keyword argument|incompatible function arguments"):
        runtime.quor_init(device=0)


@pytest.mark.parametrize("cls, table", [(QUOR3Runtime, RUNTIME), (QUOR3Session, SESSION)],
                         ids=["QUOR3Runtime", "QUOR3Session"])
def test_methods_show_as_the_class_own(cls, table):
    """The name that tracebacks, profilers and help() show is the class's, on the
    class and on a bound method; help() names no type of the binding library."""
    obj = cls.__new__(cls)
    for name in table:
        qualname = cls.__qualname__ + "." + name
        assert (vars(cls)[name].__qualname__, getattr(obj, name).__qualname__) == (qualname, qualname)
        assert vars(cls)[name].__module__ == cls.__module__
    text = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    assert "pybind11" not in text
    for name, signature in table.items():
        if name == "__init__" or not name.startswith("_"):  # help() leaves out private names
            assert " |  {}{}\n".format(name, signature) in text  # no " from <some type>" after it


def test_functions_show_as_the_module_own():
    for func in FUNCTIONS:
        assert (func.__qualname__, func.__module__) == (func.__name__, inspect.getmodule(func).__name__)
        assert func.__module__ in ("quor3lite.api.quor_utils", "quor3lite.api.quor3_runtime")
    text = pydoc.render_doc(quor_utils, renderer=pydoc.plaintext)
    assert "pybind11" not in text and "    version_compare(ver1, ver2)\n" in text


@pytest.mark.parametrize("method, args, kwargs", [
    pytest.param("run", (1, 2, 3), {}, id="more-positional-than-parameters-with-defaults"),
    pytest.param("set_callback", (1, 2, 3), {}, id="more-positional-than-parameters"),
    pytest.param("set_chat_template", (), {}, id="three-missing"),
    pytest.param("set_chat_template", ("a",), {"prompt_postfix": "c"}, id="one-missing-between"),
    pytest.param("set_llm_inputs", ("p",), {"prompt": "p", "embed": None}, id="given-twice"),
    pytest.param("set_llm_inputs", ("p", None), {"inputs": None, "names": "x"}, id="unknown-keyword"),
])
def test_calls_that_do_not_fit_fail_as_for_a_python_function(method, args, kwargs):
    """The same TypeError, in the same words, as a Python function of the same
    parameters would raise (named by its plain name)."""
    signature = SESSION[method]
    namespace = {}
    exec("def {}{}: pass".format(method, signature), namespace)
    with pytest.raises(TypeError) as python:
        namespace[method](None, *args, **kwargs)
    with pytest.raises(TypeError) as native:
        getattr(QUOR3Session.__new__(QUOR3Session), method)(*args, **kwargs)
    assert str(native.value) == str(python.value)
