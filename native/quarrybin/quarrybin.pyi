"""Market-data stores of the engine's quant-data module."""
import datetime
from typing import Any, ClassVar, Iterable, Mapping, Protocol, Sequence

import numpy as np
import numpy.typing as npt
import pandas as pd

# Engine objects (instruments, bundle records, the trading-parameters named tuple) are the engine's
# own types and appear here as Any.

class _Date(Protocol):
    @property
    def year(self) -> int: ...
    @property
    def month(self) -> int: ...
    @property
    def day(self) -> int: ...

class _TimeOfDay(Protocol):
    @property
    def hour(self) -> int: ...
    @property
    def minute(self) -> int: ...
    @property
    def second(self) -> int: ...
    @property
    def microsecond(self) -> int: ...

def date_to_number(dt: _Date) -> int:
    """YYYYMMDD of a date, datetime or Timestamp (memoised, 1024 entries)."""

def time_to_number(dt: _TimeOfDay) -> float:
    """HHMMSSmmm.fff of a time, datetime or Timestamp (memoised, 1024 entries)."""

def _read_rows(dataset: Any, start: int | None = None, stop: int | None = None,
               threads: int | None = None) -> npt.NDArray[Any]:
    """dataset[start:stop] of a 1-D h5py dataset, byte for byte as h5py reads it; gzip chunks are
    inflated with libdeflate on up to `threads` threads (None: NORVANE_READ_THREADS, else the cores)."""

class AbstractMinBarStore:
    def get_minute_bar(self, market_code: str, date: int, fields: Sequence[str] | None) -> npt.NDArray[Any] | None: ...
    def get_date_range(self, market_code: str) -> tuple[int, int]: ...
    def get_empty(self, fields: Iterable[str], instrument_type: str) -> npt.NDArray[np.void] | None: ...

class H5MinBarStore(AbstractMinBarStore):
    _directory: str
    _dtypes_map: Mapping[str, Any]
    _file_map: dict[str, str]
    def __init__(self, directory: str, dtypes_map: Mapping[str, Any] = ...) -> None: ...
    def _get_h5_file_path(self, market_code: str) -> str: ...
    def _get_index(self, market_code: str) -> npt.NDArray[np.void] | None: ...
    def get_minute_bar(self, market_code: str, date: int, fields: Sequence[str] | None) -> npt.NDArray[Any] | None: ...
    def get_date_range(self, market_code: str) -> tuple[int, int]: ...
    def get_empty(self, fields: Iterable[str], instrument_type: str) -> npt.NDArray[np.void] | None: ...
    def _get_empty(self, fields: tuple[str, ...], instrument_type: str) -> npt.NDArray[np.void] | None: ...

class H5TicksLoader:
    DISH_COUNT: ClassVar[int]
    FIELDS: ClassVar[list[tuple[str, str, int]]]
    DTYPES: ClassVar[list[tuple[str, str]]]
    COLUMNS: ClassVar[list[str]]
    _path: str
    def __init__(self, h5_tick_path: str) -> None: ...
    def _get_h5_file_path(self, market_code: str) -> str: ...
    def get_ticks_by_date(self, market_code: str, date: int) -> np.recarray[Any, np.dtype[np.record]] | None: ...

class OrvdataTicksLoader:
    DISH_COUNT: ClassVar[int]
    DTYPES: ClassVar[list[tuple[str, str]]]
    FIELD_NAMES: ClassVar[list[str]]
    def __init__(self) -> None: ...
    def get_ticks_by_date(self, market_code: str, date: Any) -> np.recarray[Any, np.dtype[np.record]] | None: ...
    def get_data_by_client(self, market_code: str, date: Any) -> np.recarray[Any, np.dtype[np.record]] | None: ...
    def get_ticks_by_api(self, market_code: str, date: Any) -> np.recarray[Any, np.dtype[np.record]] | None: ...

class AlgoStore:
    DTYPES: ClassVar[dict[str, str]]
    _path: str
    _file_map: dict[str, str]
    def __init__(self, path: str, min_path: str) -> None: ...
    def _get_algo_file_path(self, start_min: int, end_min: int) -> str: ...
    def _get_update_start_date(self, market_code: str, start_min: int, end_min: int) -> int | None: ...
    @staticmethod
    def _append(origin: Any, new: npt.NDArray[np.void]) -> None: ...
    def _update(
        self, instrument: Any, start_min: int, end_min: int, update_start_date: int
    ) -> npt.NDArray[np.void] | None: ...
    def _bring_in(
        self,
        start_min: int,
        end_min: int,
        datasets: list[tuple[str, npt.NDArray[Any], int, npt.NDArray[np.void]]],
        rebuild: bool = False,
    ) -> list[tuple[str, int]]: ...
    def _calc_vwap(self, df: pd.DataFrame, contract_multiplier: float) -> float: ...
    def _compute_bars(
        self,
        index: npt.NDArray[np.void],
        data: npt.NDArray[np.void],
        first_row: int,
        update_start_date: int,
        start_min: int,
        end_min: int,
        instrument: Any,
    ) -> npt.NDArray[np.void] | None: ...
    def get_bars(self, instrument: Any, start_min: int, end_min: int) -> npt.NDArray[np.void]:
        """The instrument's daily algo records (date, VWAP, TWAP, volume) for the window
        start_min-end_min (HHMM), brought up to date from its minute bars (memoised, 1024 entries)."""

class OpenAuctionVolumeStore:
    init: bool
    def __init__(self, auto_update_bundle_path: str, end_date: datetime.date) -> None: ...
    def get_open_auction_volume(self, instrument: Any, dt: datetime.datetime) -> float: ...
    def get_open_auction_info(
        self, market_code: str, start_date: datetime.date, end_date: datetime.date, fields: list[str]
    ) -> pd.DataFrame | None: ...

FUTURES_TRADING_PARAMETERS_FIELDS: list[str]

class FuturesTradingParametersStore:
    COMMISSION_TYPE_MAP: ClassVar[dict[int, Any]]
    futures_trading_parameters_dtype: ClassVar[np.dtype[np.void]]
    def __init__(self, auto_update_bundle_path: str, end_date: datetime.date, custom_future_info: dict[str, Any]) -> None: ...
    def get_futures_trading_parameters(self, instrument: Any, dt: datetime.datetime) -> Any | None:
        """The instrument's FuturesTradingParameters at dt, or None (memoised, 128 entries)."""
    def _set_custom_info(self, data: Any, custom_info: dict[str, Any]) -> Any: ...
    def _to_namedtuple(self, arr: Any) -> Any: ...
    def get_trading_parameters(
        self, market_code: str, start_date: datetime.date, end_date: datetime.date, fields: Any = None
    ) -> pd.DataFrame | None: ...
    def _get_trading_parameters_of_continuous(
        self, market_code: str, start_date: datetime.date, end_date: datetime.date
    ) -> pd.DataFrame | None: ...
