"""What the command reports and with which exit status.

Exit status of `norvane-native` (also in `--help`):

    0    done
    1    a path, file, code, date or dataset at fault; the one line on standard error names it
    2    bad usage: an unknown option, a malformed or out-of-range value
    3    the norvane engine (or its stand-in) or the native modules cannot be imported
    130  interrupted (Ctrl-C)
    141  standard output was closed before everything was written (e.g. piped into `head`)
"""

EXIT_OK = 0
EXIT_ERROR = 1
EXIT_USAGE = 2
EXIT_NO_HOST = 3
EXIT_INTERRUPTED = 130
EXIT_CLOSED_OUTPUT = 141

EXIT_CODES_HELP = """\
exit status:
  0    done
  1    a path, file, code, date or dataset at fault (named in one line on standard error)
  2    bad usage: unknown option, malformed or out-of-range value
  3    the norvane engine (or the stand-in norvane-standin) or the native modules cannot be imported
  130  interrupted
  141  standard output closed early (e.g. piped into head)"""


class CliError(Exception):
    """A problem reported as one line on standard error."""

    exit_code = EXIT_ERROR


class UsageError(CliError):
    exit_code = EXIT_USAGE


class HostMissing(CliError):
    exit_code = EXIT_NO_HOST


def one_line(text):
    """`text` on one line (messages of the libraries may hold line breaks)."""
    return " ".join(str(text).split())


def describe(exc):
    """A short text of an exception: its type and message."""
    text = one_line(exc)
    if isinstance(exc, KeyError) and len(exc.args) == 1:
        text = one_line(exc.args[0])
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


def unreadable(kind, path, exc):
    """The one line of a file that did not read: a permission or system error is called what it is; an
    error of the HDF5 library without a system error means the file's contents are at fault."""
    import errno as errnos

    code = getattr(exc, "errno", None)
    if isinstance(exc, PermissionError) or code in (errnos.EACCES, errnos.EPERM):
        return f"cannot read {kind} {path}: permission denied"
    if isinstance(exc, FileNotFoundError) or code == errnos.ENOENT:
        return f"{kind} {path}: no such file"
    if isinstance(code, int) and code > 0:
        import os

        return f"cannot read {kind} {path}: {os.strerror(code)}"
    return f"damaged {kind} {path}: {describe(exc)}"


# ---------------------------------------------------------------------------------------------
# Ctrl-C: the first one stops the command wherever it is, and the command ends with one line and
# status 130, even when the interrupt lands where Python cannot raise it (in a finaliser, say).

interrupted = False


def on_interrupt(signum, frame):
    global interrupted
    interrupted = True
    raise KeyboardInterrupt


def stop_if_interrupted():
    """Raises KeyboardInterrupt if Ctrl-C was pressed but its exception went nowhere."""
    if interrupted:
        raise KeyboardInterrupt


def unraisable_hook(default):
    """A `sys.unraisablehook` that drops an interrupt raised where it cannot propagate (it is reported
    once, by the command), and leaves everything else to `default`."""
    def hook(info):
        if isinstance(info.exc_value, KeyboardInterrupt):
            global interrupted
            interrupted = True
            return
        default(info)
    return hook
