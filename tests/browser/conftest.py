from test_content import SCREENSHOT


def pytest_terminal_summary(terminalreporter):
    if SCREENSHOT.exists():
        terminalreporter.write_line(f"documentation page screenshot: {SCREENSHOT}")
