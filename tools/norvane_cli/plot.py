"""The plot of `algo-bars --plot`: one panel per window, VWAP as a line, TWAP as dots on it."""
import datetime

from norvane_cli.textout import window_text


def plot_algo_bars(path, title, series):
    """Writes the chart of `series` [(window, algo records)] to `path` (format from its suffix)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.dates as mdates
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(len(series), 1, figsize=(10, 2.2 + 2.6 * len(series)), sharex=True, squeeze=False)
    for ax, (window, bars) in zip(axes[:, 0], series):
        dates = [datetime.date(int(d) // 10000, int(d) // 100 % 100, int(d) % 100) for d in bars["date"]]
        ax.plot(dates, bars["VWAP"], color="tab:blue", linewidth=1.8, label="VWAP (turnover / volume)", zorder=2)
        ax.plot(dates, bars["TWAP"], linestyle="none", marker="o", markersize=3.5, color="tab:orange",
                label="TWAP (mean close)", zorder=3)
        missing = sum(1 for v in bars["VWAP"] if v != v)
        note = f", {missing} day{'s' if missing != 1 else ''} without bars" if missing else ""
        ax.set_title(f"window {window_text(window)}{note}", fontsize=10, loc="left")
        ax.set_ylabel("price")
        ax.grid(True, alpha=0.3)
        ax.legend(loc="best", fontsize=8)
    last = axes[-1, 0]
    last.set_xlabel("trading date")
    last.xaxis.set_major_formatter(mdates.ConciseDateFormatter(last.xaxis.get_major_locator()))
    fig.suptitle(f"{title}: daily VWAP and TWAP")
    fig.tight_layout()
    from norvane_cli.paths import replacing

    try:
        with replacing(path) as tmp:
            fig.savefig(tmp, dpi=100, format=str(path).rsplit(".", 1)[-1].lower())
    except OSError as exc:
        from norvane_cli.errors import CliError

        raise CliError(f"--plot {path}: {exc.strerror or exc}") from None
    finally:
        plt.close(fig)
