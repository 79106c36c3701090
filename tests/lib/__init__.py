"""Helpers shared by the Python tests under Wine (tests/ is on sys.path)."""
