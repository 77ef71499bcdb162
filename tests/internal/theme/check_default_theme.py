"""Checks the default theme's source files: the manifest's values, eight
locale files with the same 44 keys in one order (zh.toml a byte copy of
zh-CN.toml, one %d in each count text and its singular), the style sheet's
tokens, its container rules and no outside resources, the post card without a
final line break, and script.js accepted by node."""
import pathlib
import re
import shutil
import subprocess
import sys
import tomllib

root = pathlib.Path(sys.argv[1])
manifest = tomllib.loads((root / "theme.toml").read_text(encoding="utf-8"))
assert manifest["name"] == "Default Model Theme", manifest["name"]
assert manifest["version"] == "1.2.1"
assert manifest["author"] == "Orvane Team"
config = manifest["config"]
assert config["primary_color"] == "#2563eb"
assert config["posts_per_page"] == 10 and isinstance(config["posts_per_page"], int)
assert config["show_hero"] is True and config["show_sidebar"] is True
assert config["hero_cta_url"] == "#latest-posts" and config["hero_secondary_url"] == "/search"
assert [l["title"] for l in config["nav_links"]] == ["Home", "Archive"]
assert "version" not in config

locales = sorted((root / "locales").glob("*.toml"))
assert [p.name for p in locales] == ["de.toml", "en.toml", "es.toml", "fr.toml", "ja.toml",
                                     "ko.toml", "zh-CN.toml", "zh.toml"], locales
keys = None
for path in locales:
    table = tomllib.loads(path.read_text(encoding="utf-8"))
    assert all(isinstance(v, str) and v for v in table.values()), path
    assert keys is None or list(table) == keys, path
    keys = list(table)
    for count in ("total_posts_count", "search_total_count", "downloads_count", "word_count"):
        for key in (count, count + "_one"):
            assert table[key].count("%d") == 1 and table[key].count("%") == 1, (path, key)
assert len(keys) == 44, len(keys)
assert (root / "locales/zh.toml").read_bytes() == (root / "locales/zh-CN.toml").read_bytes()

# The tokens the editor style sheet and theme edits act on, set in :root.
css = (root / "assets/css/style.css").read_text(encoding="utf-8")
root_block = css[css.index(":root {"):css.index("}", css.index(":root {"))]
for token in ("--theme-primary", "--theme-primary-hover", "--theme-bg", "--theme-surface",
              "--theme-text-main", "--theme-text-muted", "--theme-border", "--theme-radius-sm",
              "--theme-radius-card", "--theme-font-sans", "--theme-font-mono",
              "--theme-container-width", "--primary"):
    assert token + ":" in root_block, token
assert "--theme-primary: #2563eb;" in root_block
assert "--theme-container-width: 1180px;" in root_block
# `.container` shares its elements with classes that set their own vertical
# padding (.footer-grid, .footer-bottom): its rules, media queries included,
# set the sides only, so no breakpoint takes that padding away.
rules = re.sub(r"/\*.*?\*/", "", css, flags=re.S)
for selectors, body in re.findall(r"([^{}]+)\{([^{}]*)\}", rules):
    if ".container" in [s.strip() for s in selectors.split(",")]:
        props = [d.split(":")[0].strip() for d in body.split(";") if ":" in d]
        vertical = [p for p in props if p in ("padding", "padding-top", "padding-bottom",
                                                "padding-block", "padding-block-start",
                                                "padding-block-end")]
        assert not vertical, (selectors.strip(), vertical)

for name in ("style.css", "editor.css"):
    text = (root / "assets/css" / name).read_text(encoding="utf-8")
    loads = re.findall(r"url\(\s*['\"]?(?:https?:)?//", text)
    assert not loads and "@import" not in text, (name, loads)

# The post card is included in the middle of each list's lines: a final line
# break in it would add a blank line after every card.
assert not (root / "views/layouts/post_card.html").read_bytes().endswith(b"\n")

if shutil.which("node"):
    subprocess.run(["node", "--check", str(root / "assets/js/script.js")], check=True)
print("ok")
