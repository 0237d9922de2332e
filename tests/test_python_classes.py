"""The modules' classes behave like Python classes while their bodies are compiled."""
import pytest


def test_abstract_store_methods_raise_not_implemented(quarrybin):
    store = quarrybin.AbstractMinBarStore()
    for call in (
        lambda: store.get_minute_bar("600000.SH", 20240102, None),
        lambda: store.get_date_range("600000.SH"),
        lambda: store.get_empty([], "CS"),
    ):
        with pytest.raises(NotImplementedError) as info:
            call()
        assert str(info.value) == ""


def test_classes_are_ordinary_python_classes(quarrybin):
    cls = quarrybin.AbstractMinBarStore
    assert type(cls) is type and cls.__module__ == quarrybin.__name__ and cls.__bases__ == (object,)

    class Store(cls):
        def get_date_range(self, market_code):
            return (1, 2)

    store = Store()
    store.extra = "attribute"  # instances carry a dict
    assert store.get_date_range("x") == (1, 2)
    store.get_empty = lambda fields, instrument_type: "replaced"  # instance attribute wins
    assert store.get_empty([], "CS") == "replaced"
    with pytest.raises(NotImplementedError):
        store.get_minute_bar(market_code="x", date=1, fields=None)  # keywords bind by name


def test_compiled_methods_bind_like_functions(quarrybin):
    cls = quarrybin.AbstractMinBarStore
    store = cls()
    with pytest.raises(NotImplementedError):
        cls.get_date_range(store, "x")  # unbound: self passed explicitly
    with pytest.raises(TypeError):
        store.get_date_range()  # missing argument


@pytest.mark.parametrize(
    "bad, message",
    [
        (None, r"^Argument 'auto_update_bundle_path' has incorrect type \(expected str, got NoneType\)$"),
        (b"/tmp", r"^Argument 'auto_update_bundle_path' has incorrect type \(expected str, got bytes\)$"),
        (
            type("Path", (str,), {})("/tmp"),
            r"^Argument 'auto_update_bundle_path' has incorrect type \(expected str, got Path\)\. "
            r"Subclasses of built-in types are not accepted",
        ),
    ],
)
def test_exact_type_arguments(quarrybin, bad, message):
    with pytest.raises(TypeError, match=message):
        quarrybin.OpenAuctionVolumeStore(bad, None)
    assert quarrybin.OpenAuctionVolumeStore("/tmp", None).init is False


def test_renamed_function_names_its_new_name_in_binding_errors(quarrybin):
    fn = quarrybin.AbstractMinBarStore.get_date_range
    saved = fn.__qualname__
    try:
        fn.__qualname__ = "Renamed.method"
        assert "Renamed.method" in repr(fn)
        with pytest.raises(TypeError, match=r"^Renamed\.method\(\) missing 1 required positional argument: "
                                            r"'market_code'$"):
            fn(quarrybin.AbstractMinBarStore())
        with pytest.raises(TypeError, match="__qualname__ must be set to a string object"):
            fn.__qualname__ = None
    finally:
        fn.__qualname__ = saved
    assert fn.__qualname__ == "AbstractMinBarStore.get_date_range"


def test_a_tampered_binding_fails_without_reading_past_its_values(quarrybin):
    import gc
    import types

    fn = quarrybin.AbstractMinBarStore.get_date_range
    binder = next(r for r in gc.get_referents(fn) if isinstance(r, types.FunctionType))
    saved = binder.__code__
    try:
        for code in [(lambda self, market_code: None).__code__, (lambda self, market_code: (self,)).__code__]:
            binder.__code__ = code
            with pytest.raises(SystemError):
                fn(quarrybin.AbstractMinBarStore(), market_code="x")
    finally:
        binder.__code__ = saved
    with pytest.raises(NotImplementedError):
        fn(quarrybin.AbstractMinBarStore(), market_code="x")
