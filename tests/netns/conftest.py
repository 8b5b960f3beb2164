import json
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))


@pytest.fixture(scope="session")
def machine():
    """Dumps recorded from a scratch namespace (record_dumps.py)."""
    with open(os.path.join(HERE, "dumps", "machine.json")) as f:
        return json.load(f)
