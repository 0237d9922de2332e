"""Every compiled function and method of the three modules takes its arguments as a Python `def`
of the same signature: inspect sees the parameters, a wrong call raises Python's own TypeError
text (compared with a Python function of that signature and qualified name), before any work."""
import importlib
import inspect

import pytest

from support import MODULES


def compiled_functions():
    """(module, owner, name, function) of every compiled function the modules define."""
    found = []
    for module_name in MODULES:
        module = importlib.import_module(module_name)
        for name, value in vars(module).items():
            if isinstance(value, type) and value.__module__ == module_name:
                for attr, member in vars(value).items():
                    fn = inspect.unwrap(getattr(member, "__func__", member))
                    if type(fn).__name__ == "compiled_function":
                        found.append((module_name, value.__name__, attr, fn))
            else:
                fn = inspect.unwrap(value) if callable(value) else None
                if type(fn).__name__ == "compiled_function" and fn.__module__ == module_name:
                    found.append((module_name, None, name, fn))
    return found


FUNCTIONS = compiled_functions()


def python_twin(fn):
    """A Python function with the compiled function's signature and qualified name."""
    sig = inspect.signature(fn)
    defaults = {p.name: p.default for p in sig.parameters.values() if p.default is not p.empty}
    params = []
    for p in sig.parameters.values():
        prefix = {p.VAR_POSITIONAL: "*", p.VAR_KEYWORD: "**"}.get(p.kind, "")
        params.append(prefix + p.name + (f"=__defaults[{p.name!r}]" if p.default is not p.empty else ""))
    namespace = {"__defaults": defaults}
    exec(f"def twin({', '.join(params)}): pass", namespace)
    twin = namespace["twin"]
    twin.__qualname__ = fn.__qualname__
    return twin


def bad_calls(fn):
    """Calls that a Python function of this signature refuses while binding its arguments."""
    names = [p.name for p in inspect.signature(fn).parameters.values() if p.kind == p.POSITIONAL_OR_KEYWORD]
    n = len(names)
    calls = [
        ((), {}),                                    # everything missing
        (tuple(range(n + 1)), {}),                   # one too many
        (tuple(range(n + 3)), {}),                   # several too many
        (tuple(range(n)), {"x": 1}),                 # unknown keyword
        ((), {"x": 1, "y": 2}),                      # unknown keyword first
        ((0,), {names[0]: 1} if names else {}),      # multiple values for the first parameter
        ((), {name: 0 for name in names[1:]}),       # the first parameter missing, by keyword
        (tuple(range(max(n - 2, 0))), {}),           # the last two missing
    ]
    if names:
        last = names[-1]
        calls.append((tuple(range(n - 1)), {last[:-1]: 1}))          # a misspelt keyword
        calls.append((tuple(range(n - 1)), {last.upper(): 1}))       # a keyword in the wrong case
        calls.append((tuple(range(n + 1)), {names[0]: 1}))           # multiple values and too many
    return calls


@pytest.mark.parametrize("module_name, owner, name, fn", FUNCTIONS,
                         ids=[f"{o}.{n}" if o else n for _, o, n, _ in FUNCTIONS])
def test_wrong_calls_raise_pythons_own_messages(module_name, owner, name, fn):
    twin = python_twin(fn)
    assert fn.__qualname__ == (f"{owner}.{name}" if owner else name)
    assert fn.__name__ == name and fn.__module__ == module_name
    checked = 0
    for args, kwargs in bad_calls(fn):
        try:
            twin(*args, **kwargs)
        except TypeError as expected:
            with pytest.raises(TypeError) as info:
                fn(*args, **kwargs)
            assert str(info.value) == str(expected), (args, kwargs)
            checked += 1
    assert checked or fn.__name__ == "concept"  # *concepts, **kwargs takes anything


def test_signatures_name_the_parameters_and_defaults(quarrybin):
    from support import PULSEBRIDGE, SHAREFLAGS

    pulsebridge = importlib.import_module(PULSEBRIDGE)
    shareflags = importlib.import_module(SHAREFLAGS)
    cases = [
        (quarrybin.date_to_number, "(dt)"),
        (quarrybin.AlgoStore.get_bars, "(self, instrument, start_min, end_min)"),
        (quarrybin.AlgoStore._append, "(origin, new)"),
        (quarrybin.FuturesTradingParametersStore.get_trading_parameters,
         "(self, market_code, start_date, end_date, fields=None)"),
        (quarrybin.OrvdataTicksLoader.__init__, "(self)"),
        (pulsebridge.history_ticks, "(market_code, count)"),
        (pulsebridge.VantaStrategy.on_query_position, "(self, query_position_res, request_id, code, msg)"),
        (shareflags.concept, "(*concepts, **kwargs)"),
    ]
    for fn, text in cases:
        assert str(inspect.signature(fn)) == text
    sig = inspect.signature(quarrybin.H5MinBarStore.__init__)
    assert sig.parameters["dtypes_map"].default is importlib.import_module(
        "norvane.tessel.mod.mod_quant_data.data_sources.utils").DTYPE_MAP


def test_methods_bind_like_python_functions(quarrybin, tmp_path):
    cls = quarrybin.AbstractMinBarStore
    fn = vars(cls)["get_date_range"]
    store = cls()
    bound = store.get_date_range
    assert bound.__self__ is store and bound.__func__ is fn
    assert fn.__get__(None, cls) is fn and cls.get_date_range is fn
    assert str(inspect.signature(bound)) == "(market_code)"
    with pytest.raises(TypeError, match=r"^AbstractMinBarStore\.get_date_range\(\) takes 2 positional arguments "
                                        r"but 3 were given$"):
        store.get_date_range("a", "b")
    with pytest.raises(TypeError, match=r"^AbstractMinBarStore\.get_date_range\(\) missing 2 required "
                                        r"positional arguments: 'self' and 'market_code'$"):
        cls.get_date_range()
    # Memoised methods are the engine's lru_cache over the compiled function, keyed by instance.
    assert inspect.unwrap(vars(quarrybin.AlgoStore)["get_bars"]) is inspect.unwrap(quarrybin.AlgoStore.get_bars)
    assert str(inspect.signature(quarrybin.AlgoStore(str(tmp_path), str(tmp_path)).get_bars)) == (
        "(instrument, start_min, end_min)")


def test_keywords_reach_the_right_parameters():
    from collections import deque

    from support import PULSEBRIDGE

    pulsebridge = importlib.import_module(PULSEBRIDGE)
    ticks = [{"n": i} for i in range(5)]
    pulsebridge.history_tick["T.SH"] = deque(ticks, maxlen=60)
    try:
        assert pulsebridge.history_ticks(count=2, market_code="T.SH") == ticks[-2:]
        assert pulsebridge.history_ticks("T.SH", count=3) == ticks[-3:]
        assert pulsebridge.get_current_tick(market_code="T.SH") is ticks[-1]
        assert pulsebridge.get_current_bar(market_code="T.SH") is None
    finally:
        del pulsebridge.history_tick["T.SH"]


def test_a_wrong_call_does_no_work(quarrybin, tmp_path):
    target = tmp_path / "algo"
    with pytest.raises(TypeError, match=r"^AlgoStore\.__init__\(\) missing 1 required positional argument: "
                                        r"'min_path'$"):
        quarrybin.AlgoStore(str(target))
    with pytest.raises(TypeError, match=r"^AlgoStore\.__init__\(\) got an unexpected keyword argument 'minpath'"):
        quarrybin.AlgoStore(str(target), minpath=str(tmp_path))
    assert not target.exists()  # the constructor's body (which creates the folder) never ran


def test_function_objects_behave_like_python_functions(quarrybin):
    import pickle

    fn = quarrybin.AbstractMinBarStore.get_minute_bar
    assert pickle.loads(pickle.dumps(fn)) is fn
    fn.note = "attributes are kept"
    assert fn.__dict__ == {"note": "attributes are kept"}
    del fn.note
    assert fn.__doc__ is None and "AbstractMinBarStore.get_minute_bar" in repr(fn)
    with pytest.raises(TypeError):
        type(fn)()  # only the modules make them
