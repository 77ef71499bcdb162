#!/bin/sh
# Checks nabix-tpl end to end: a render, a compile error and a render error
# (status 1, the error on standard error, nothing on standard output).
set -eu
tool="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/views/layouts"
printf '<h1>{%% block title %%}{%% endblock %%}</h1>{%% block body %%}{%% endblock %%}' \
  > "$dir/views/layouts/base.html"
printf '{%% extends "layouts/base.html" %%}{%% block title %%}{{ title }}{%% endblock %%}{%% block body %%}{%% for p in posts %%}<p>{{ p.Title|upper }} {{ p.Size|format_bytes }} {{ p.When|date:"2006" }}</p>{%% endfor %%}{{ posts|json_encode }}{%% endblock %%}' \
  > "$dir/views/index.html"
printf '{{ 1 / zero }}' > "$dir/views/fails.html"
cat > "$dir/data.json" <<'JSON'
{"title": "A & B", "zero": 0,
 "posts": [{"Title": "one", "Size": 1536, "When": "2024-03-05T10:00:00Z"}]}
JSON

out=$("$tool" --root "$dir/views" index.html --data "$dir/data.json")
want='<h1>A &amp; B</h1><p>ONE 1.5 KB 2024</p>[{"Size":1536,"Title":"one","When":"2024-03-05T10:00:00Z"}]'
[ "$out" = "$want" ] || { echo "render: got '$out'"; exit 1; }

if out=$("$tool" --root "$dir/views" fails.html --data "$dir/data.json" 2>"$dir/err"); then
  echo "a render error must exit 1"; exit 1
fi
[ -z "$out" ] || { echo "a failed render wrote '$out'"; exit 1; }
grep -q 'in fails.html | Line 1 Col 6 near ./.\] division by zero' "$dir/err" \
  || { echo "render error: $(cat "$dir/err")"; exit 1; }

printf 'x\n{%% if %%}' > "$dir/views/bad.html"
if "$tool" --root "$dir/views" index.html >/dev/null 2>"$dir/err"; then
  echo "a compile error must exit 1"; exit 1
fi
grep -q 'in bad.html | Line 2 Col 7' "$dir/err" || { echo "compile error: $(cat "$dir/err")"; exit 1; }

if "$tool" index.html >/dev/null 2>&1; then echo "usage error must exit 1"; exit 1; fi

# The filters where the engine once differed from Django.
printf '{{ s|truncatechars_html:30 }}|{{ l|slice:"2"|join:"," }}|{{ i|iriencode }}' \
  > "$dir/views/django.html"
printf '{"s": "<img src=x onerror=alert(1)> hi", "l": [1, 2, 3, 4], "i": "/a b/\\u00e9"}' \
  > "$dir/django.json"
rm "$dir/views/bad.html"
out=$("$tool" --root "$dir/views" django.html --data "$dir/django.json")
want='&lt;img src=x onerror=alert(1)&gt; hi|1,2|/a%20b/%C3%A9'
[ "$out" = "$want" ] || { echo "django rows: got '$out'"; exit 1; }

# Theme mode: a theme folder activated through the manager.
mkdir -p "$dir/themes/t/views" "$dir/themes/t/locales"
printf '<html lang="{{ current_lang }}">{{ t(current_lang, "hi") }}{{ x }}</html>' \
  > "$dir/themes/t/views/index.html"
printf 'hi = "Hello"\n' > "$dir/themes/t/locales/en.toml"
printf '{"x": "!"}' > "$dir/x.json"
out=$("$tool" --theme "$dir/themes/t" --lang en --data "$dir/x.json" index.html 2>/dev/null)
[ "$out" = '<html lang="en">Hello!</html>' ] || { echo "theme render: got '$out'"; exit 1; }
printf '{{ t(current_lang, "hi") }} {%% if %%}' > "$dir/content.html"
out=$("$tool" --theme "$dir/themes/t" --lang en --evaluate "$dir/content.html" 2>/dev/null)
[ "$out" = '{{ t(current_lang, "hi") }} {% if %}' ] || { echo "evaluate: got '$out'"; exit 1; }
if out=$("$tool" --theme "$dir/themes/none" index.html 2>"$dir/err"); then
  echo "a missing theme must exit 1"; exit 1
fi
[ -z "$out" ] || { echo "a failed theme wrote '$out'"; exit 1; }
grep -q "does not exist" "$dir/err" || { echo "theme error: $(cat "$dir/err")"; exit 1; }
echo ok
