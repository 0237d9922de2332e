"""Stock-status queries of the data-service client."""
from typing import Any, Sequence

import pandas as pd

# Dates are passed to the data service in the forms its validators accept (a date, a datetime,
# a "2024-01-01" string, an int 20240101, ...), hence Any.

MARGIN_FIELDS: tuple[str, ...]
MARGIN_SUMMARY_MAP: dict[str, str]
share_fields: dict[str, str]
reversed_fields: dict[str, str]
SHARE_FIELDS: tuple[str, ...]
MARGIN_TYPE: tuple[str, ...]
EXCHANGE_TYPE: dict[str, str]
EXCHANGE_CONTENT: list[str]
# Whether the installed pandas has no Panel (the client's own flag, read when a query runs).
is_panel_removed: bool

def is_suspended(market_code: str, start_date: Any = "2020-01-01", end_date: Any = None) -> pd.DataFrame | None: ...
def is_st_stock(
    market_code: str, start_date: Any = "2020-01-01", end_date: Any = None, market: str = "cn"
) -> pd.DataFrame | None: ...
def _is_st_stock(order_book_id: str, date: Any = None, market: str = "cn") -> Any: ...
def get_suspend_days(market_code: str | Sequence[str], start_date: Any, end_date: Any) -> dict[str, list[Any]] | None: ...
def get_industry(industry: str, source: int | str = 12, date: Any = None) -> pd.Series | None: ...
def concept(*concepts: str, **kwargs: Any) -> pd.Series | None: ...
def get_securities_margin(
    market_code: str | Sequence[str],
    start_date: Any = None,
    end_date: Any = None,
    fields: str | Sequence[str] | None = None,
    expect_df: bool = True,
    market: str = "cn",
) -> pd.DataFrame | pd.Series | None: ...
def get_shares(
    market_code: str | Sequence[str],
    start_date: Any = None,
    end_date: Any = None,
    fields: str | Sequence[str] | None = None,
    expect_df: bool = True,
    market: str = "cn",
) -> Any: ...
def get_stock_connect(
    market_code: str,
    start_date: Any = None,
    end_date: Any = None,
    fields: Any = None,
    expect_df: Any = True,
) -> pd.DataFrame | None: ...
def get_margin_stocks(
    date: Any = None, exchange: str | None = None, margin_type: str = "all", market: str = "cn"
) -> list[str]: ...
