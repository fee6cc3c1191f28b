"""The demonstration's page of pictures and its command-line step on a tree
without the client: what is there is shown by relative links, what is missing
is said, and the step skips in one line."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("GLIMSEL_SOURCE", Path(__file__).resolve().parents[2]))
DEMO = SOURCE / "scripts" / "demo.d"


def test_page_links_what_is_there_and_names_what_is_not(tmp_path):
    (tmp_path / "20-capture").mkdir()
    (tmp_path / "20-capture" / "shot.png").write_bytes(b"\x89PNG")
    (tmp_path / "30-models").mkdir()
    (tmp_path / "30-models" / "words.txt").write_text("70,208,415x34\tA <b> & C\n")
    (tmp_path / "10-archive").mkdir()
    (tmp_path / "10-archive" / "listing.txt").write_text("app.asar: <3 entries>\n")
    r = subprocess.run([sys.executable, str(DEMO / "page.py"), str(tmp_path)],
                       capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (0, f"{tmp_path}/page.html\n", "")
    page = (tmp_path / "page.html").read_text()
    assert '<img src="20-capture/shot.png"' in page
    assert str(tmp_path) not in page
    assert "25-record/still-0.png was not produced" in page
    assert '<img src="25-record/still-0.png"' not in page
    assert "<b>A &lt;b&gt; &amp; C</b> at 70,208,415x34" in page
    assert "<pre>app.asar: &lt;3 entries&gt;\n</pre>" in page
    assert "60-cli/commands.txt was not produced." in page


@pytest.fixture
def tree(tmp_path):
    """A tree holding only the command-line step and the client's folder."""
    (tmp_path / "scripts" / "demo.d").mkdir(parents=True)
    shutil.copy(DEMO / "60-cli.sh", tmp_path / "scripts" / "demo.d")
    (tmp_path / "clients" / "node" / "src").mkdir(parents=True)
    return tmp_path


@pytest.mark.parametrize("has_cli, line", [
    (False, "skipped: clients/node/ has no glimsel command line on this branch yet"),
    (True, "skipped: the glimsel command line is not built: clients/node/node_modules is missing"
           " (scripts/setup.sh installs it)"),
])
def test_command_line_step_skips_in_one_line(tree, has_cli, line):
    if has_cli:
        (tree / "clients" / "node" / "src" / "cli.ts").write_text("")
    out = tree / "out"
    r = subprocess.run(["bash", str(tree / "scripts" / "demo.d" / "60-cli.sh")], capture_output=True, text=True,
                       timeout=60, env=dict(os.environ, GLIMSEL_DEMO_OUT=str(out)))
    assert (r.returncode, r.stdout, r.stderr) == (0, line + "\n", "")
    assert sorted(p.name for p in out.iterdir()) == ["skipped.txt"]
    assert (out / "skipped.txt").read_text() == line + "\n"
