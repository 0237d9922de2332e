"""The type stubs installed with the modules agree with the runtime, and a type checker that reads
them accepts code using every public API (and refuses a wrong use)."""
import ast
import importlib
import inspect
import os
import pathlib
import subprocess
import sys
import sysconfig
import textwrap

import pytest

from support import MODULES


def stub_path(module_name):
    module = importlib.import_module(module_name)
    return pathlib.Path(module.__file__).with_name(module_name.rsplit(".", 1)[1] + ".pyi")


def stub_package_path(module_name):
    return pathlib.Path(sysconfig.get_paths()["platlib"], "norvane-stubs", *module_name.split(".")[1:]).with_suffix(
        ".pyi")


def runtime_function(value):
    """The compiled function behind a module or class attribute, or None."""
    fn = inspect.unwrap(getattr(value, "__func__", value)) if callable(value) or hasattr(value, "__func__") else None
    return fn if type(fn).__name__ == "compiled_function" else None


def stub_parameters(node):
    """[(name, kind, default)] of a stub def; default is ... for an elided default, else its value."""
    a = node.args
    out = []
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    for arg, default in zip(positional, defaults):
        out.append((arg.arg, inspect.Parameter.POSITIONAL_OR_KEYWORD, default))
    if a.vararg:
        out.append((a.vararg.arg, inspect.Parameter.VAR_POSITIONAL, None))
    for arg, default in zip(a.kwonlyargs, a.kw_defaults):
        out.append((arg.arg, inspect.Parameter.KEYWORD_ONLY, default))
    if a.kwarg:
        out.append((a.kwarg.arg, inspect.Parameter.VAR_KEYWORD, None))
    return out


def assert_same_signature(where, node, fn):
    runtime = list(inspect.signature(fn).parameters.values())
    stub = stub_parameters(node)
    assert [(p.name, p.kind) for p in runtime] == [(n, k) for n, k, _ in stub], where
    for p, (_, _, default) in zip(runtime, stub):
        if default is None:
            assert p.default is p.empty, f"{where}: {p.name} has a default at runtime only"
            continue
        assert p.default is not p.empty, f"{where}: {p.name} has a default in the stub only"
        if not (isinstance(default, ast.Constant) and default.value is Ellipsis):
            value = ast.literal_eval(default)
            assert type(value) is type(p.default) and value == p.default, f"{where}: default of {p.name}"


@pytest.mark.parametrize("module_name", MODULES)
def test_stubs_and_runtime_agree(module_name):
    module = importlib.import_module(module_name)
    tree = ast.parse(stub_path(module_name).read_text(encoding="utf-8"))
    assert ast.get_docstring(tree) == module.__doc__.splitlines()[0]

    stubbed = set()
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            fn = runtime_function(getattr(module, node.name))
            assert fn is not None, node.name
            assert_same_signature(node.name, node, fn)
            stubbed.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            assert hasattr(module, node.target.id), node.target.id
        elif isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            cls = getattr(module, node.name)
            bases = [b.__name__ for b in cls.__bases__ if b is not object]
            assert bases == [ast.unparse(b).rsplit(".", 1)[-1] for b in node.bases], node.name
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    fn = runtime_function(vars(cls).get(item.name))
                    assert fn is not None, f"{node.name}.{item.name}"
                    assert_same_signature(f"{node.name}.{item.name}", item, fn)
                    is_static = isinstance(vars(cls)[item.name], staticmethod)
                    assert is_static == any(ast.unparse(d) == "staticmethod" for d in item.decorator_list)
                    stubbed.add(f"{node.name}.{item.name}")
                elif isinstance(item, ast.AnnAssign) and "ClassVar" in ast.unparse(item.annotation):
                    assert item.target.id in vars(cls), f"{node.name}.{item.target.id}"
    # ... and every compiled function and method of the module has its stub.
    defined = set()
    for name, value in vars(module).items():
        if isinstance(value, type) and value.__module__ == module_name:
            defined |= {f"{name}.{attr}" for attr, member in vars(value).items() if runtime_function(member)}
        elif runtime_function(value) is not None and runtime_function(value).__module__ == module_name:
            defined.add(name)
    assert defined == stubbed


@pytest.mark.parametrize("module_name", MODULES)
def test_stub_package_carries_the_same_stubs(module_name):
    assert stub_package_path(module_name).read_bytes() == stub_path(module_name).read_bytes()
    # Partial: type checkers read the rest of `norvane` from the platform itself.
    assert (stub_package_path(module_name).parents[len(module_name.split(".")) - 2] / "py.typed").read_text() == (
        "partial\n")


EXAMPLE = '''
import datetime
from collections import deque
from typing import Any

import numpy as np
import numpy.typing as npt

from norvane.tessel.mod.mod_quant_data.data_sources import quarrybin
from norvane.tessel.utils import pulsebridge
from norvane.tessel.zered.services import shareflags

instrument: Any = object()
day = datetime.date(2024, 1, 2)
at = datetime.datetime(2024, 1, 2, 9, 30)

n: int = quarrybin.date_to_number(day) + quarrybin.date_to_number(at)
t: float = quarrybin.time_to_number(datetime.time(9, 31)) + quarrybin.time_to_number(at)

bars = quarrybin.H5MinBarStore("/data/minbar")
rows: npt.NDArray[Any] | None = bars.get_minute_bar("600000.SH", 20240102, ["close_price"])
first, last = bars.get_date_range("600000.SH")
empty: npt.NDArray[np.void] | None = bars.get_empty(["close_price"], "CS")
store: quarrybin.AbstractMinBarStore = bars

h5_ticks = quarrybin.H5TicksLoader("/data/ticks")
ticks = h5_ticks.get_ticks_by_date("600000.SH", 20240102)
dish: int = quarrybin.H5TicksLoader.DISH_COUNT + len(quarrybin.H5TicksLoader.COLUMNS)
service = quarrybin.OrvdataTicksLoader()
for got in (service.get_ticks_by_date("600000.SH", 20240102), service.get_data_by_client("600000.SH", 20240102),
            service.get_ticks_by_api("600000.SH", 20240102)):
    count: int = 0 if got is None else len(got)

algo = quarrybin.AlgoStore("/data/algo", "/data/minbar")
daily: npt.NDArray[np.void] = algo.get_bars(instrument, 930, 1000)
columns: dict[str, str] = quarrybin.AlgoStore.DTYPES

auction = quarrybin.OpenAuctionVolumeStore("/data/bundle", day)
volume: float = auction.get_open_auction_volume(instrument, at)
info = auction.get_open_auction_info("600000.SH", day, day, ["volume"])
enabled: bool = auction.init

futures = quarrybin.FuturesTradingParametersStore("/data/bundle", day, {"A2401": {"long_margin_ratio": 0.1}})
parameters = futures.get_futures_trading_parameters(instrument, at)
table = futures.get_trading_parameters("A2401", day, day)
fields: list[str] = quarrybin.FUTURES_TRADING_PARAMETERS_FIELDS


class Strategy(pulsebridge.VantaStrategy):
    def on_trade(self, trade: Any) -> None:
        super().on_trade(trade)


strategy = Strategy(config=None)
strategy.initialize(None)
strategy.on_initialize()
strategy.on_login(None)
for callback in (strategy.on_snapshot, strategy.on_tick_order, strategy.on_tick_trade, strategy.on_bar,
                 strategy.on_order, strategy.on_trade, strategy.on_order_action_error, strategy.on_algo_login,
                 strategy.on_create_algo_parent_order_res, strategy.on_cancel_algo_parent_order_res,
                 strategy.on_control_algo_parent_order_res, strategy.on_algo_parent_order_update,
                 strategy.on_algo_child_order_update, strategy.on_algo_child_order_trade):
    callback(None)
strategy.on_query_asset(None, 1, 0, "")
strategy.on_query_position([], 1, 0, "")
strategy.on_switch_day()
strategy.create_time_listener()
strategy.send_day_event(None, at)
strategy.send_before_trading_event()
strategy.send_open_auction_event()
strategy.send_after_trading_event()
strategy.set_timer()
counted: int = strategy.bar_cnt + strategy.order_num
since: datetime.date = strategy.first_dt

bar: dict[str, Any] | None = pulsebridge.get_current_bar("600000.SH")
tick: dict[str, Any] | None = pulsebridge.get_current_tick("600000.SH")
recent: list[dict[str, Any]] | None = pulsebridge.history_ticks("600000.SH", 10)
recent = pulsebridge.history_bars(market_code="600000.SH", count=10)
history: deque[dict[str, Any]] = pulsebridge.history_tick["600000.SH"]
pulsebridge.vanta_params.clear()
pulsebridge.orders_dict.clear()
queued: Any = pulsebridge.event_queue

frame = shareflags.is_suspended("600000.SH", "2024-01-01", "2024-01-31")
frame = shareflags.is_st_stock("600000.SH", end_date="2024-01-31")
days = shareflags.get_suspend_days(["600000.SH"], "2024-01-01", "2024-01-31")
members = shareflags.get_industry("A01", source=12, date=day)
members = shareflags.concept("民营医院", "芯片", date=day)
margin = shareflags.get_securities_margin("600000.SH", fields="margin_trade_balance", expect_df=False)
stocks: list[str] = shareflags.get_margin_stocks(exchange="XSHG", margin_type="stock")
shares = shareflags.get_shares(["600000.SH", "000001.SZ"], day, day, fields=None)
holdings = shareflags.get_stock_connect("600000.SH", day, day)
names: tuple[str, ...] = shareflags.MARGIN_FIELDS + shareflags.SHARE_FIELDS + shareflags.MARGIN_TYPE
exchanges: list[str] = shareflags.EXCHANGE_CONTENT + list(shareflags.EXCHANGE_TYPE) + list(shareflags.share_fields)
'''

# Each line a use the stubs refuse, and the error code a type checker gives it.
WRONG = '''
from norvane.tessel.mod.mod_quant_data.data_sources import quarrybin
from norvane.tessel.utils import pulsebridge
from norvane.tessel.zered.services import shareflags

text: str = pulsebridge.get_current_bar("600000.SH")  # E: assignment
quarrybin.AlgoStore("/data/algo")  # E: call-arg
quarrybin.date_to_number(20240102)  # E: arg-type
shareflags.get_industry("A01", sourse=12)  # E: call-arg
pulsebridge.VantaStrategy(None).on_bar()  # E: call-arg
'''


def test_a_type_checker_accepts_every_public_api_and_refuses_wrong_uses(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed (it is in the test extra)")
    (tmp_path / "example.py").write_text(textwrap.dedent(EXAMPLE), encoding="utf-8")
    (tmp_path / "wrong.py").write_text(textwrap.dedent(WRONG), encoding="utf-8")
    env = {k: v for k, v in os.environ.items() if not k.startswith("MYPY")}
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
         "--cache-dir", str(tmp_path / "cache"), "example.py", "wrong.py"],
        cwd=tmp_path, capture_output=True, text=True, env=env, timeout=600,
    )
    errors = [line for line in run.stdout.splitlines() if ": error: " in line]
    assert not [e for e in errors if e.startswith("example.py")], run.stdout + run.stderr
    expected = {
        (i, line.split("# E: ")[1])
        for i, line in enumerate(textwrap.dedent(WRONG).splitlines(), 1) if "# E: " in line
    }
    found = {(int(e.split(":")[1]), e.rsplit("[", 1)[1].rstrip("]")) for e in errors}
    assert found == expected, run.stdout + run.stderr


def test_stubtest_finds_nothing_beyond_its_allowlist(tmp_path):
    """mypy's stubtest compares every name and signature of the stubs with the imported modules; what
    they leave out on purpose is listed, with the reason, in tests/stubtest-allowlist.txt."""
    pytest.importorskip("mypy", reason="mypy is not installed (it is in the test extra)")
    # The platform's packages and pandas carry no type information here: they stay Any, as for a user.
    config = tmp_path / "mypy.ini"
    config.write_text("[mypy]\nignore_missing_imports = True\n", encoding="utf-8")
    env = {k: v for k, v in os.environ.items() if not k.startswith("MYPY")}
    run = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", *MODULES, "--concise", "--mypy-config-file", str(config),
         "--allowlist", str(pathlib.Path(__file__).with_name("stubtest-allowlist.txt"))],
        cwd=tmp_path, capture_output=True, text=True, env=env, timeout=600,
    )
    assert run.returncode == 0, run.stdout + run.stderr


IMPORT_FORMS = {
    "from_package": "from norvane.tessel.utils import pulsebridge\npulsebridge.history_bars(1, 10)\n",
    "import_as": "import norvane.tessel.utils.pulsebridge as pulsebridge\npulsebridge.history_bars(1, 10)\n",
    "import_dotted": "import norvane.tessel.utils.pulsebridge\nnorvane.tessel.utils.pulsebridge.history_bars(1, 10)\n",
    "from_module": "from norvane.tessel.utils.pulsebridge import history_bars\nhistory_bars(1, 10)\n",
}


def test_every_import_form_reads_the_stubs(tmp_path):
    """Whichever way the README's import forms name a module, the checker reads its stub: the one wrong
    argument of each file is found (an unread stub would give an import error or nothing)."""
    pytest.importorskip("mypy", reason="mypy is not installed (it is in the test extra)")
    for name, code in IMPORT_FORMS.items():
        (tmp_path / f"{name}.py").write_text(code, encoding="utf-8")
    env = {k: v for k, v in os.environ.items() if not k.startswith("MYPY")}
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
         "--cache-dir", str(tmp_path / "cache"), *(f"{name}.py" for name in IMPORT_FORMS)],
        cwd=tmp_path, capture_output=True, text=True, env=env, timeout=600,
    )
    errors = sorted(line.split(":")[0] + " " + line.rsplit("[", 1)[1].rstrip("]")
                    for line in run.stdout.splitlines() if ": error: " in line)
    assert errors == sorted(f"{name}.py arg-type" for name in IMPORT_FORMS), run.stdout + run.stderr
