"""The corners the C++ funnel's tests expect (tests/cpp/funnel_cases.txt) are
the Python reference funnel's for the same inputs, so that the two funnels
stay one."""
import importlib.util
from pathlib import Path

GENERATOR = Path(__file__).resolve().parents[1] / "cpp" / "make_funnel_cases.py"


def test_the_cases_hold_the_reference_corners():
    found = importlib.util.spec_from_file_location("make_funnel_cases", GENERATOR)
    cases = importlib.util.module_from_spec(found)
    found.loader.exec_module(cases)
    assert len(cases.read_cases(cases.OUT.read_text())) > 0
    assert cases.stale_cases() == []
