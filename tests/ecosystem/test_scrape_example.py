"""examples/scrape_captcha.py drives the detector on real pages in headless Chromium."""

from ecosystem_support import EXAMPLES, output, python

PAGES = {
    "plain.html": ("<h1>Product</h1><a href='/captcha-policy'>captcha policy</a>", "no captcha"),
    "input.html": ("<form><input name='login_captcha'></form>", "captcha"),
    "image.html": ("<img src='static/captcha.png' alt='code'>", "captcha"),
    "by_id.html": ("<div id='captcha'></div>", "captcha"),
    "hidden_class.html": ("<div class='captcha' hidden></div>", "captcha"),
}


def test_files_are_checked_one_line_each(tmp_path, chromium):
    paths = []
    for name, (body, _) in PAGES.items():
        path = tmp_path / name
        path.write_text(f"<!doctype html><html><body>{body}</body></html>", encoding="utf-8")
        paths.append(path)
    done = python(EXAMPLES / "scrape_captcha.py", "--chromium", chromium, *paths, cwd=tmp_path)
    assert done.returncode == 0, output(done)
    assert done.stdout.splitlines() == [f"{path}: {PAGES[path.name][1]}" for path in paths]


def test_built_in_samples_and_an_unloadable_target(tmp_path, chromium):
    samples = python(EXAMPLES / "scrape_captcha.py", "--chromium", chromium, cwd=tmp_path)
    assert samples.returncode == 0, output(samples)
    assert samples.stdout.splitlines() == [
        "sample: product page: no captcha",
        "sample: login with captcha image: captcha",
    ]

    missing = tmp_path / "missing.html"
    done = python(EXAMPLES / "scrape_captcha.py", "--chromium", chromium, missing, cwd=tmp_path)
    assert done.returncode == 1, output(done)
    assert done.stdout == "" and f"{missing}: cannot load" in done.stderr
