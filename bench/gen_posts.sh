#!/usr/bin/env bash
# Adds generated posts to a site's database, with their search index rows.
#
#   bash bench/gen_posts.sh <cms.db> <first> <last>
#
# Posts <first>..<last> (numbers, not ids): one in four Chinese (zh-CN), the
# rest English; one in ten a draft. Planted words, for the search cases:
#   "system"   in 70 % of the English posts (common);
#   "zephyrine" in the English posts 3, 11, 6017 and 12017 (rare);
#   "数据库"   in 70 % of the Chinese posts, inside runs of ideographs;
#   "量子纠缠" in the Chinese posts 4, 12, 6020 and 12020 (rare).
# The server must be stopped. Every full-text table over the posts found in
# the database gets the new rows (rowid = the post's id), so the index
# matches what the server's own saves would write; one whose content is the
# posts table is left to its triggers, or rebuilt when it has none.
set -euo pipefail

db=$1
first=$2
last=$3

sqlite3 "$db" <<SQL
.timeout 5000
CREATE TEMP TABLE bench_en(id INTEGER PRIMARY KEY, w TEXT);
INSERT INTO bench_en(id, w) SELECT key, value FROM json_each('["server","page","content",
 "theme","cache","request","answer","folder","image","editor","author","comment","reader",
 "article","language","search","index","title","excerpt","menu","widget","plugin","backup",
 "update","option","account","session","token","upload","media","gallery","review","draft",
 "publish","schedule","archive","category","tag","feed","sitemap","link","button","layout",
 "column","header","footer","sidebar","style","script","font","color","border","margin",
 "shadow","motion","story","winter","river","garden","market"]');
CREATE TEMP TABLE bench_zh(id INTEGER PRIMARY KEY, w TEXT);
INSERT INTO bench_zh(id, w) SELECT key, value FROM json_each('["服务器","页面","内容","主题",
 "缓存","请求","文件","图片","编辑","作者","评论","读者","文章","语言","搜索","索引","标题",
 "摘要","菜单","插件","备份","更新","选项","账户","会话","上传","媒体","相册","草稿","发布"]');

CREATE TEMP TABLE bench_new AS
SELECT n.value AS i,
       n.value % 4 = 0 AS zh,
       CASE WHEN n.value % 4 = 0 THEN
         (SELECT group_concat(w, '') FROM (SELECT w FROM generate_series(1, 160) AS g
            JOIN bench_zh ON bench_zh.id = (n.value * 7919 + g.value * 104729) % 30))
         || CASE WHEN (n.value / 4) % 10 < 7 THEN '数据库' ELSE '' END
         || CASE WHEN n.value IN (4, 12, 6020, 12020) THEN '量子纠缠' ELSE '' END
         || (SELECT group_concat(w, '') FROM (SELECT w FROM generate_series(1, 80) AS g
            JOIN bench_zh ON bench_zh.id = (n.value * 31 + g.value * 7) % 30))
       ELSE
         (SELECT group_concat(w, ' ') FROM (SELECT w FROM generate_series(1, 120) AS g
            JOIN bench_en ON bench_en.id = (n.value * 7919 + g.value * 104729) % 60))
         || CASE WHEN n.value % 10 < 7 THEN ' system' ELSE '' END
         || CASE WHEN n.value IN (3, 11, 6017, 12017) THEN ' zephyrine' ELSE '' END
         || ' ' || (SELECT group_concat(w, ' ') FROM (SELECT w FROM generate_series(1, 60) AS g
            JOIN bench_en ON bench_en.id = (n.value * 31 + g.value * 7) % 60))
       END AS body
FROM generate_series($first, $last) AS n;

BEGIN;
INSERT INTO posts (uuid, translation_group_id, lang, type, status, title, slug, excerpt,
                   content_json, content_html, meta, author_id, parent_id, menu_order,
                   published_at, created_at, updated_at)
SELECT 'bench-' || i, 'bench-' || i, CASE WHEN zh THEN 'zh-CN' ELSE 'en' END, 'post',
       CASE WHEN i % 10 = 9 THEN 'draft' ELSE 'published' END,
       CASE WHEN zh THEN '基准文章 ' || i ELSE 'Bench post ' || i END,
       'bench-post-' || i, substr(body, 1, 100), '{"type":"doc","content":[]}',
       '<h2>Part ' || i || '</h2><p>' || body || '</p>', '{}', 1, NULL, 0,
       strftime('%Y-%m-%d %H:%M:%S+00:00', 'now', '-' || i || ' minutes'),
       strftime('%Y-%m-%d %H:%M:%S+00:00', 'now', '-' || i || ' minutes'),
       strftime('%Y-%m-%d %H:%M:%S+00:00', 'now', '-' || i || ' minutes')
FROM bench_new;
COMMIT;
SQL

# Full-text tables over the posts, and their columns: each gets the new rows.
tables=$(sqlite3 "$db" "SELECT name FROM sqlite_master WHERE type = 'table'
  AND sql LIKE 'CREATE VIRTUAL TABLE%USING fts5%' AND name LIKE 'posts%'")
for table in $tables; do
  if sqlite3 "$db" "SELECT sql FROM sqlite_master WHERE name = '$table'" | grep -q "content *="; then
    # An index over the posts table itself: triggers on posts keep it, or
    # it is rebuilt from them.
    kept=$(sqlite3 "$db" "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'
      AND tbl_name = 'posts' AND sql LIKE '%INSERT INTO $table %'")
    if [ "$kept" = 0 ]; then
      sqlite3 "$db" "INSERT INTO \"$table\"(\"$table\") VALUES ('rebuild')"
    fi
    continue
  fi
  columns=$(sqlite3 "$db" "SELECT name FROM pragma_table_info('$table')")
  names="rowid"
  values="id"
  for c in $columns; do
    case $c in
      post_id) v=id ;;
      lang | title | slug | excerpt | content_html | status | plain_content) v=$c ;;
      *) v=NULL ;;
    esac
    names+=", \"$c\""
    values+=", $v"
  done
  # The temporary table lives in one connection: rebuild it from the posts.
  sqlite3 "$db" <<SQL
.timeout 5000
CREATE TEMP TABLE bench_rows AS
SELECT id, lang, title, slug, excerpt, content_html, status,
       trim(replace(replace(replace(replace(content_html, '<h2>', ''), '</h2>', ' '),
            '<p>', ''), '</p>', '')) AS plain_content
FROM posts WHERE uuid LIKE 'bench-%' AND id NOT IN (SELECT rowid FROM "$table");
INSERT INTO "$table"($names) SELECT $values FROM bench_rows;
SQL
done
