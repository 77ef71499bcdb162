#!/bin/sh
# Checks nabix-doc end to end: compiled documents byte for byte, the raw and
# HTML forms, slugs, and permalinks over a database seeded with sqlite3.
set -eu
tool="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0

# JSON text as the tool writes it: "<", ">" and "&" escaped.
esc() { printf '%s' "$1" | sed 's/&/\\u0026/g; s/</\\u003c/g; s/>/\\u003e/g'; }
# A document of one paragraph around the inline nodes $1.
para() { printf '{"type":"doc","content":[{"type":"paragraph","content":[%s]}]}' "$1"; }
doc() { printf '{"type":"doc","content":[%s]}' "$1"; }
txt() { printf '{"type":"text","text":"%s"}' "$1"; }
marked() { printf '{"type":"text","text":"%s","marks":[%s]}' "$1" "$2"; }
link() { marked x "{\"type\":\"link\",\"attrs\":{\"href\":\"$1\"}}"; }
nested() {
  awk -v n="$1" 'BEGIN { for (i = 0; i < n; i++) printf "{\"type\":\"blockquote\",\"content\":[";
    printf "{\"type\":\"text\",\"text\":\"x\"}"; for (i = 0; i < n; i++) printf "]}" }'
}

# compile_is DOC HTML TEXT TOC: HTML and TEXT as JSON strings, TOC as JSON.
compile_is() {
  if ! got=$(printf '%s' "$1" | "$tool" compile 2>"$dir/err"); then
    echo "compile failed: $1: $(cat "$dir/err")"; fail=1; return
  fi
  want=$(esc "{\"html\":$2,\"text\":$3,\"toc\":$4}")
  [ "$got" = "$want" ] || { printf 'compile %s\n  got  %s\n  want %s\n' "$1" "$got" "$want"; fail=1; }
}

compile_is "$(para "$(txt 'a < b & \"c\"')")" '"<p>a &lt; b &amp; &#34;c&#34;</p>"' '"a < b & \"c\""' null
compile_is "$(para "$(marked x '{"type":"bold"},{"type":"italic"}')")" '"<p><em><strong>x</strong></em></p>"' '"x"' null
compile_is "$(para "$(marked x '{"type":"underline"},{"type":"strike"},{"type":"code"},{"type":"glow"}')")" \
  '"<p><code><s><u>x</u></s></code></p>"' '"x"' null
for href in 'javascript:alert(1)' 'ftp://x.test/f' 'page.html' '' ' '; do
  compile_is "$(para "$(link "$href")")" '"<p>x</p>"' '"x"' null
done
for href in /about '#top' ./x 'HTTPS://X.test/A' mailto:a tel:123; do
  compile_is "$(para "$(link "$href")")" "\"<p><a href=\\\"$href\\\">x</a></p>\"" '"x"' null
done
compile_is "$(para "$(marked x '{"type":"link","attrs":{"href":"/a?b=1&c=2","target":"_blank"}}')")" \
  '"<p><a href=\"/a?b=1&amp;c=2\" target=\"_blank\" rel=\"noopener noreferrer\">x</a></p>"' '"x"' null
for src in 'javascript:x' 'page.png' ''; do
  compile_is "$(para "{\"type\":\"image\",\"attrs\":{\"src\":\"$src\",\"alt\":\"a\"}}")" '"<p><br /></p>"' '""' null
done
compile_is "$(para '{"type":"image","attrs":{"src":"/i.png","alt":"A & B","title":"t"}}')" \
  '"<p><img src=\"/i.png\" alt=\"A &amp; B\" title=\"t\" loading=\"lazy\" /></p>"' '"A &amp; B"' null
compile_is "$(doc '{"type":"paragraph"}')" '"<p><br /></p>"' '""' null
compile_is "$(doc "$(for h in 'Über uns' 'API & SDK' Intro Intro '  ' '!!!'; do
    printf '{"type":"heading","attrs":{"level":2},"content":[%s]},' "$(txt "$h")"; done | sed 's/,$//')")" \
  '"<h2 id=\"über-uns\">Über uns</h2><h2 id=\"api-sdk\">API &amp; SDK</h2><h2 id=\"intro\">Intro</h2><h2 id=\"intro-1\">Intro</h2><h2 id=\"section\">  </h2><h2 id=\"section-1\">!!!</h2>"' \
  '"Über uns API & SDK Intro Intro  !!!"' \
  '[{"level":2,"text":"Über uns","id":"über-uns"},{"level":2,"text":"API & SDK","id":"api-sdk"},{"level":2,"text":"Intro","id":"intro"},{"level":2,"text":"Intro","id":"intro-1"},{"level":2,"text":"  ","id":"section"},{"level":2,"text":"!!!","id":"section-1"}]'
for level in 0 -3 '"2"' 9 2.9; do
  case "$level" in 9) h=6 ;; 2.9) h=2 ;; *) h=1 ;; esac
  compile_is "$(doc "{\"type\":\"heading\",\"attrs\":{\"level\":$level},\"content\":[$(txt T)]}")" \
    "\"<h$h id=\\\"t\\\">T</h$h>\"" '"T"' "[{\"level\":$h,\"text\":\"T\",\"id\":\"t\"}]"
done
for start in 1 1.9 3; do
  case "$start" in 3) open='<ol start=\"3\">' ;; *) open='<ol>' ;; esac
  compile_is "$(doc "{\"type\":\"orderedList\",\"attrs\":{\"start\":$start},\"content\":[{\"type\":\"listItem\",\"content\":[$(txt i)]}]}")" \
    "\"$open<li>i</li></ol>\"" '"i"' null
done
compile_is "$(doc '{"type":"rawHtml","attrs":{"html":"<b>x</b> y"}}')" '"<b>x</b> y"' '"x  y"' null
compile_is "$(para "$(txt foo),$(marked bar '{"type":"bold"}')")" '"<p>foo<strong>bar</strong></p>"' '"foo bar"' null
compile_is "$(para "$(txt voilà),$(txt Next)")" '"<p>voilàNext</p>"' '"voilà Next"' null
compile_is "$(doc '{"type":"bulletList","content":[{"type":"listItem","content":[{"type":"text","text":"a"}]}]},{"type":"blockquote","content":[{"type":"text","text":"q"}]},{"type":"codeBlock","attrs":{"language":"go"},"content":[{"type":"text","text":"x<y"}]},{"type":"paragraph","content":[{"type":"text","text":"l"},{"type":"hardBreak"},{"type":"text","text":"n"}]},{"type":"horizontalRule"}')" \
  '"<ul><li>a</li></ul><blockquote>q</blockquote><pre><code class=\"language-go\">x&lt;y</code></pre><p>l<br />n</p><hr />"' \
  '"a q x<y l\nn"' null
compile_is "$(doc '{"type":"table","content":[{"type":"tableRow","content":[{"type":"tableHeader","content":[{"type":"text","text":"h"}]},{"type":"tableCell","content":[{"type":"text","text":"c"}]}]}]},{"type":"columns","content":[{"type":"column","attrs":{"width":50},"content":[{"type":"text","text":"k"}]}]},{"type":"mystery","content":[{"type":"text","text":"m"}]}')" \
  '"<table class=\"pm-table\"><tbody><tr><th>h</th><td>c</td></tr></tbody></table><div class=\"pm-columns\"><div class=\"pm-column\" style=\"flex: 50;\">k</div></div>m"' \
  '"h c k m"' null
compile_is '' '""' '""' null

# Deep documents: within the document nesting limit (10,000 levels, two for
# each node) they compile; past it they are refused, never crash.
nested 4000 > "$dir/deep_ok.json"
"$tool" compile "$dir/deep_ok.json" > "$dir/out" || { echo "4000 deep: $(cat "$dir/out")"; fail=1; }
grep -q '"text":"x"' "$dir/out" || { echo "4000 deep compiled to $(head -c 100 "$dir/out")"; fail=1; }
for depth in 5000 100000; do
  nested "$depth" > "$dir/deep.json"
  if out=$("$tool" compile "$dir/deep.json" 2>"$dir/err"); then
    echo "a document $depth deep must be refused"; fail=1
  fi
  [ -z "$out" ] || { echo "a refused document wrote output"; fail=1; }
  grep -q '^invalid ProseMirror JSON schema: ' "$dir/err" || { echo "$depth deep: $(cat "$dir/err")"; fail=1; }
done
if printf '"a string"' | "$tool" compile >/dev/null 2>"$dir/err"; then echo "a string document must fail"; fail=1; fi
grep -q '^invalid ProseMirror JSON schema: cannot unmarshal string' "$dir/err" || { echo "string: $(cat "$dir/err")"; fail=1; }

# is WANT GOT NAME
is() { [ "$2" = "$1" ] || { printf '%s\n  got  %s\n  want %s\n' "$3" "$2" "$1"; fail=1; }; }
is "$(esc '{"type":"doc","content":[{"type":"blockquote","content":[{"type":"paragraph","content":[{"type":"text","text":"quoted"}]}]},{"type":"heading","attrs":{"level":2},"content":[{"type":"text","text":"Two"}]},{"type":"paragraph","content":[{"type":"text","text":"#### Four"}]}]}')" \
  "$(printf '> quoted\n## Two\n#### Four' | "$tool" from-raw)" from-raw
is '{"type":"doc","content":[{"type":"paragraph"}]}' "$(printf '\n\n  \n' | "$tool" from-raw)" "from-raw blank"
printf '{"type":"doc","content":[{"type":"heading","content":[{"type":"text","text":"No level"}]},{"type":"blockquote","content":[{"type":"paragraph","content":[{"type":"text","text":"a"}]},{"type":"paragraph","content":[{"type":"text","text":"b"}]}]}]}' > "$dir/doc.json"
is "$(printf '## No level\n\n> ab')" "$("$tool" to-raw "$dir/doc.json")" to-raw
is 'not json' "$(printf 'not json' | "$tool" to-raw)" "to-raw undecodable"
is "$(esc '{"type":"doc","content":[{"type":"htmlBlock","attrs":{"html":" <p>x</p>"}}]}')" \
  "$(printf ' <p>x</p>' | "$tool" from-html)" from-html
is hello-world "$("$tool" slug '  Hello World  ')" slug

# Permalinks over a database the tool migrates and sqlite3 seeds.
db="$dir/site.db"
"$tool" url "$db" category x >/dev/null
sql() { sqlite3 "$db" "$1"; }
opt() { sql "INSERT OR REPLACE INTO options (key, value_json, autoload) VALUES ('$1', '$2', 1)"; }
post() { # id lang type slug parent group created_at
  sql "INSERT INTO posts (id, uuid, translation_group_id, lang, type, status, title, slug, parent_id, created_at)
       VALUES ($1, 'u$1', '$6', '$2', '$3', 'published', 't', '$4', $5, '$7')"
}
post 1 zh-CN post hello NULL '' '2026-03-31 23:30:00+00:00'
post 2 en post world NULL '' '2026-03-31 23:30:00+00:00'
post 3 zh-TW post family NULL '' '2026-03-31 23:30:00+00:00'
post 5 zh-CN page home NULL g1 '2026-01-01 00:00:00+00:00'
post 9 en page home-en NULL g1 '2026-01-01 00:00:00+00:00'
post 10 zh-CN page a-slug 11 '' '2026-01-01 00:00:00+00:00'
post 11 zh-CN page b-slug 10 '' '2026-01-01 00:00:00+00:00'
post 12 zh-CN page child 10 '' '2026-01-01 00:00:00+00:00'
sql "INSERT INTO terms (id, lang, taxonomy, name, slug) VALUES (1, 'zh-CN', 'tag', 'T', 't1'), (2, 'zh-CN', 'category', 'News', 'news')"
sql "INSERT INTO post_terms (post_id, term_id) VALUES (1, 1), (1, 2)"
opt default_language '"zh-CN"'

url_is() { # WANT ARGS...
  want="$1"; shift
  is "$want" "$(TZ=Asia/Tokyo "$tool" url "$db" "$@")" "url $*"
}
url_is '/?p=1' post 1
url_is '/en/?p=2' post 2
url_is '/en/?p=1' post 1 en
opt permalink_structure '"/%year%/%monthnum%/%postname%/"'
url_is '/2026/03/hello/' post 1
url_is '/en/2026/03/world/' post 2
url_is '/2026/03/family/' post 3
opt permalink_structure '"/%category%/%postname%"'
url_is '/news/hello' post 1
url_is '/uncategorized/family' post 3
url_is '/b-slug/a-slug' post 10
url_is '/b-slug/a-slug/child' post 12
url_is '/home' post 5
opt show_on_front '"page"'
opt page_on_front 5
url_is '/' post 5
url_is '/en' post 9
url_is '/en' post 5 en
url_is '/category/news' category news
url_is '/en/tag/go' tag go en
opt category_base '" /topics/ "'
url_is '/topics/news' category news
url_is '/topics/news' category news zh-HK

if "$tool" url "$db" post 404 >/dev/null 2>"$dir/err"; then echo "a missing post must fail"; fail=1; fi
[ -s "$dir/err" ] || { echo "a missing post printed no error"; fail=1; }
if "$tool" frobnicate >/dev/null 2>&1; then echo "usage error must exit 1"; fail=1; fi
if "$tool" slug >/dev/null 2>&1; then echo "slug without a title must exit 1"; fail=1; fi

[ "$fail" = 0 ] || exit 1
echo ok
