"""The native layers include only what lies below them (docs/architecture.md): kernels no Python,
the common layer no module's glue, and no module another module's folder."""
import pathlib
import re

import pytest

NATIVE = pathlib.Path(__file__).resolve().parents[1] / "native"
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)
GLUE = ("quarrybin", "pulsebridge", "shareflags")

# layer -> what its files may not include (a path prefix or a header name)
FORBIDDEN = {
    "kernels": ("Python.h", "nanobind/", "datetime.h", "structmember.h", "common/") + tuple(f"{g}/" for g in GLUE),
    "common": tuple(f"{g}/" for g in GLUE),
    **{g: tuple(f"{other}/" for other in GLUE if other != g) for g in GLUE},
}


@pytest.mark.parametrize("layer", sorted(FORBIDDEN))
def test_layer_includes_only_what_lies_below(layer):
    sources = sorted((NATIVE / layer).glob("*.[ch]pp"))
    assert sources, f"no sources under native/{layer}"
    wrong = [f"{path.name}: {name}" for path in sources for name in INCLUDE.findall(path.read_text())
             if name.startswith(FORBIDDEN[layer]) or name in FORBIDDEN[layer]]
    assert not wrong
