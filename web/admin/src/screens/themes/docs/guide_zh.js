// 主题作者指南（中文）。块：{ p }、{ list }、{ code }、{ table: { head, rows } }；
// 文本中用反引号标出代码。
export default {
  sections: [
    {
      id: 'layout',
      title: '目录结构与 theme.toml',
      blocks: [
        { p: '一个主题就是站点 `themes/` 目录下的一个文件夹。文件夹名即主题 ID：工作室和资源地址（`/themes/<id>/assets/…`）都用它来指代主题。' },
        {
          code: `themes/<id>/
  theme.toml              名称、版本、作者、描述与 [config]
  views/                  其下每个 *.html 都是一个视图，按相对路径命名
    index.html            首页（最新文章）
    post.html             单篇文章
    page.html             单个页面
    page-full-width.html  使用"全宽"模板的页面
    category.html         分类与标签归档
    search.html           搜索结果
    404.html              未找到页面
    layouts/              base.html、header.html、footer.html、post_card.html
  locales/<lang>.toml     t() 使用的文本；文件名即语言（"en"、"zh-CN"）
  assets/                 以 /themes/<id>/assets/… 提供（css/style.css、css/editor.css、js/、images/）
  .snapshots/             工作室的快照；不会被访问、列出或编辑`,
        },
        { p: '站点按以上名称渲染视图。页面依次回退：`page-full-width.html` → `page.html` → `post.html`；无法渲染的视图返回 "Template render error"。' },
        {
          code: `name = "我的主题"
version = "1.0.0"
author = "我"
description = "显示在主题页面上的一句简介。"

[config]
primary_color = "#2563eb"
show_sidebar = true
footer_text = "© 2026 我的站点"

[[config.nav_links]]
title = "首页"
url = "/"`,
        },
        {
          list: [
            '顶层的 `name`、`version`、`author` 与 `description` 显示在主题页面上；没有名称时显示文件夹名。',
            '`[config]` 下的所有内容以 `theme` 传给每个视图：`{{ theme.primary_color }}`、`{% if theme.show_sidebar %}`。没有 `[config]` 的清单不提供 `theme`。',
            '`[config]` 中的 `version` 会以 `?v=…` 追加到 `theme_asset()` 生成的地址上，使浏览器重新获取改动过的文件。',
            '启用主题时会先编译所有视图；只要有一个失败就什么都不变，原主题继续服务。',
            '在主题页面新建的主题是 `default` 的副本："/themes/default/" 改写为新 ID，版本为 "1.0.0"，并写入您填写的名称、描述和作者。新主题不会自动启用。',
          ],
        },
      ],
    },
    {
      id: 'editor-style',
      title: '编辑器样式约定',
      blocks: [
        { p: '文章编辑器用站点自己的排版显示内容。它加载样式表 "/themes/active/editor-style.css"，由服务器从当前启用的主题生成：先是 `assets/css/style.css`；若 `[config]` 设置了 `primary_color`，再加一条设置 `--theme-primary` 与 `--primary` 的 `:root` 规则；主题有 `assets/css/editor.css` 时最后追加它。该样式表从不缓存，保存后下次加载即生效。' },
        { p: '编辑器中的内容包在 class 为 ".prose" 的元素里，您的视图也必须同样包裹：' },
        {
          code: `<div class="prose">
  {{ post.ContentHTML|safe }}
</div>`,
        },
        {
          list: [
            '把标题、段落、列表、表格、引用、代码和图片的规则限定在 `.prose` 之下，编辑器与站点的显示就会一致。',
            '只用于编辑器的规则（画布内边距、空块高度）放进 `assets/css/editor.css`；它只在编辑器中、在 `style.css` 之后加载。编辑器把 `.prose` 放在 `.nabix-iframe-editor-wrapper` 之内。',
            '内容样式不要依赖页眉、侧栏等布局：编辑器里没有这些。',
          ],
        },
      ],
    },
    {
      id: 'syntax',
      title: '模板语法',
      blocks: [
        { p: '视图使用 Django 模板语言：`{{ 表达式|过滤器:参数 }}` 输出，`{% 标签 %}` 控制，`{# … #}` 为注释。输出会做 HTML 转义，除非用 `|safe` 标为安全。' },
        {
          list: [
            '继承：`{% extends "layouts/base.html" %}` 配合 `{% block content %}…{% endblock %}`；`{{ block.super }}` 输出父级块。',
            '包含：`{% include "layouts/post_card.html" with post=p heading="h3" %}`；加 `if_exists` 时视图不存在就什么也不输出。',
            '条件与循环：`{% if %}…{% elif %}…{% else %}…{% endif %}`、`{% for p in posts %}…{% empty %}…{% endfor %}`，可用 `forloop.counter`、`forloop.first`、`forloop.last`；`for` 还支持 `reversed` 与 `sorted`。',
            '变量：`{% set total = posts|length %}`、`{% with %}`。表达式支持 `+ - * / %`、`and`、`or`、`not`、`==`、`!=`、`<`、`>`、`in`、列表 `[1, 2]`、下标 `x[0]` 与调用 `f(a, b)`。',
            '宏：`{% macro card(p, size=2) %}…{% endmacro %}`，用 `{{ card(p) }}` 调用；在一个视图中写 `{% macro m() export %}`，另一个视图用 `{% import "macros.html" m %}` 引入。',
            '`{{-`、`-}}`、`{%-`、`-%}` 会去掉旁边的空白。',
            '缺失的变量或成员什么也不输出。未知标签（`load`、`url`、`csrf_token` 等）和未知过滤器是编译错误，保存视图时即会发现。',
            '日期使用"参考时刻"布局而非格式字母：`{{ post.CreatedAt|date:"2006-01-02 15:04" }}`，其中 "2006" 为年、"01" 为月、"02" 为日、"15" 为时、"04" 为分、"05" 为秒。',
            '每次渲染都有预算：无限循环的视图会失败，而不会拖住服务器。',
          ],
        },
        { p: '当文章或页面的 HTML 含有 "{{" 或 "{%" 时，内容本身也是模板：它单独求值（不能 extends 或 include），可用同样的函数以及 `theme`、`site`。求值失败时显示原始 HTML。' },
      ],
    },
    {
      id: 'variables',
      title: '变量',
      blocks: [
        {
          table: {
            head: ['视图', '变量'],
            rows: [
              ['所有视图', '`current_lang`、`theme`（[config] 表）、`site`（站点选项，如 `site_title`、`site_description`、`site_logo`、`site_favicon`、`site_icp`、`site_copyright`；绝不包含凭据）、`seo`'],
              ['index.html', '`posts`、`is_front`、`is_home`'],
              ['post.html', '`post`、`toc`'],
              ['page.html、page-full-width.html', '`page`（也可用 `post`）、`toc`、`is_front`、`is_home`'],
              ['category.html', '`term`、`posts`（分类与标签）'],
              ['search.html', '`query`、`total`、`posts`'],
              ['404.html', '`home_url`、`redirect_delay`（3 秒）'],
            ],
          },
        },
        { p: '记录按成员读取，大小写须完全一致：' },
        {
          table: {
            head: ['记录', '成员'],
            rows: [
              ['文章、页面', '`ID`、`Title`、`Slug`、`Excerpt`、`ContentHTML`、`Lang`、`Type`、`Status`、`Terms`、`ParentID`、`MenuOrder`、`TranslationGroupID`、`Permalink`、`CreatedAt`、`UpdatedAt`、`PublishedAt`、`Meta`、`AuthorID`'],
              ['分类法条目', '`ID`、`Name`、`Slug`、`Taxonomy`（"category" 或 "tag"）、`Description`、`Lang`、`ParentID`'],
              ['文件仓库条目', '`ID`、`FileName`、`Slug`、`Ext`、`FileSize`、`DownloadCount`、`Description`、`Category`、`MimeType`、`CreatedAt`'],
              ['目录项', '`Level`、`Text`、`ID`（标题锚点）'],
              ['语言', '`Code`、`Name`、`IsDefault`、`HomeURL`'],
              ['译文', '`Lang`、`Title`、`Slug`、`URL`'],
            ],
          },
        },
      ],
    },
    {
      id: 'functions',
      title: '函数与过滤器',
      blocks: [
        {
          table: {
            head: ['函数', '返回'],
            rows: [
              ['`t(lang, key, …)`', '主题语言包中的文本（见"语言"）'],
              ['`get_recent_posts(limit, lang)`', '最新的已发布文章（默认 10 篇）'],
              ['`get_posts_by_category(slug, limit, lang)`、`get_posts_by_tag(slug, limit, lang)`', '某分类或标签下的文章（默认 10 篇）'],
              ['`get_pages(lang)`、`get_child_pages(ID 或 slug, lang)`', '按菜单顺序、再按标题排列的已发布页面'],
              ['`get_categories(lang)`、`get_tags(lang, limit)`', '分类；标签（默认 20 个）'],
              ['`get_post(ID 或 slug, lang)`、`get_page(ID 或 slug, lang)`', '一篇已发布文章或一个页面，或空'],
              ['`get_prev_post(post)`、`get_next_post(post)`、`get_related_posts(post, limit)`', '同语言的前后篇；共享分类法条目最多的文章（默认 4 篇）'],
              ['`get_translations(group)`', '`post.TranslationGroupID` 的已发布译文'],
              ['`get_languages()`', '站点语言列表，用于语言切换'],
              ['`permalink(post, lang)`、`category_url(term, lang)`、`tag_url(term, lang)`、`home_url(lang)`', '按站点固定链接设置生成的地址'],
              ['`theme_asset(path)`', '"/themes/<id>/assets/" + path；设置了 [config] version 时加 "?v=" + 版本'],
              ['`get_repo_files(limit)`、`get_repo_file(ID 或 slug)`', '下载仓库中的文件（默认 10 个）；链接为 "/d/" + slug 或 ID'],
              ['`hook_head()`、`hook_footer()`、`site_verification_meta()`', '见"钩子"'],
            ],
          },
        },
        {
          list: [
            '固定参数之后，数字设置数量、文本设置语言，顺序不限：`get_recent_posts(5, current_lang)` 与 `get_recent_posts(current_lang, 5)` 相同。数量不在 1 到 50 之间时取默认值。',
            '函数从不让页面失败：查询出错时返回空列表或空值。列表只包含已发布的内容。',
            '站点自带的过滤器：`clean_excerpt:150`（纯文本摘要，以 "..." 结尾）、`date:"布局"`、`format_bytes`、`word_count`、`reading_time`（按每分钟 300 字计的分钟数）、`json_encode`（可安全放进 script 元素），另有 Django 内置过滤器（`default`、`length`、`slice`、`upper`、`truncatechars`、`join`、`safe`、`escape` 等）。`dictsort`、`filesizeformat`、`slugify`、`timesince`、`timeuntil` 未内置。',
          ],
        },
      ],
    },
    {
      id: 'hooks',
      title: '钩子',
      blocks: [
        {
          list: [
            '紧靠 `</head>` 之前的 `{{ hook_head() }}` 与紧靠 `</body>` 之前的 `{{ hook_footer() }}` 输出管理员在"设置 → 代码注入"中填写的代码、已启用插件的脚本，以及插件通过 "theme.head_render" 与 "theme.footer_render" 钩子追加的内容。主题缺少它们，这一切都不会出现。',
            'head 中的 `{{ site_verification_meta() }}` 输出插件提供的站点验证标签（"seo.verification_meta"）。',
            '`seo` 的各项值会先经过插件钩子 "seo.meta_resolve"，SEO 插件因此可以在主题不知情的情况下修改标题和描述。',
          ],
        },
        {
          code: `  {{ seo.head_html|safe }}
  {{ site_verification_meta() }}
  {{ hook_head() }}
</head>
<body>
  …
  {{ hook_footer() }}
</body>`,
        },
      ],
    },
    {
      id: 'languages',
      title: '多语言与 SEO 元数据',
      blocks: [
        {
          list: [
            '`locales/<lang>.toml` 由扁平的 `key = "文本"` 行组成。`t(current_lang, "read_more")` 先查请求语言，中文再查 "zh" 与 "zh-CN"，最后依次查 "zh"、"zh-CN"、"en"；找不到时输出键名本身。',
            '计数：`t(current_lang, "downloads_count", n)` 把 n 填入文本中的 `%d`；语言包有 "<key>_one" 文本时，单数计数（1，法语中 0 也算）使用它。',
            '`current_lang` 是请求语言：路径的语言前缀（"/en/…"），否则 `?lang=`，否则浏览器语言，否则站点默认语言。`home_url(lang)` 对默认语言为 "/"，其他语言为 "/en" 这样的前缀。',
            '把 `current_lang` 传给列表函数，每种语言就只列出自己的内容；中文语言匹配 "zh"、"zh-cn"、"zh-tw"、"zh-hk"、"zh-hans"、"zh-hant"。',
            '写上 `<html lang="{{ current_lang }}">`，并在文章和页面视图中为 `get_translations(post.TranslationGroupID)` 的每一项输出 `<link rel="alternate" hreflang="{{ tr.Lang }}" href="{{ tr.URL }}">`。',
          ],
        },
        { p: '`seo` 中的 SEO 值：`title`、`page_title`（用站点标题格式化后的文章标题）、`description`、`keywords`、`noindex`、`canonical_url`、`head_html`、`og_type`、`og_url`、`og_image` 及 `og_image_width`、`og_image_height`、`og_image_alt`、`site_name`、`twitter_card`。' },
        {
          list: [
            '`seo.head_html` 有值时，说明插件已写好整套标签：用 `|safe` 输出它，并省略主题自己的 meta 标签，正如默认 `base.html` 用 `{% if not seo.head_html %}` 所做的那样。',
            '`seo.noindex` 为真时输出 `<meta name="robots" content="noindex, nofollow">`（预览中的草稿从不被索引），并用 `seo.canonical_url` 输出 `<link rel="canonical">`。',
          ],
        },
      ],
    },
    {
      id: 'studio',
      title: '工作室安全',
      blocks: [
        {
          list: [
            '每次保存都先检查再写入：`.html` 文件必须能作为该主题的视图编译通过（解析其 extends 与 include），`.toml` 文件必须能解析。被拒绝的文件在磁盘上保持原样，并给出原因。',
            '路径始终限制在主题之内，符号链接也不例外；`.snapshots` 不能读写。文件整体替换，写入失败时旧文件完好无损；超过 2 MB 的文件无法打开。',
            '保存当前启用主题的文件会立即重新加载主题并清空页面缓存。公开站点（因而预览）始终显示当前启用的主题：要在那里看到某个主题的改动，请先启用它。',
            '大改之前先拍快照；AI 副驾驶写入前会自动拍一个。恢复快照会用快照中的文件替换整个主题（`.snapshots` 除外）。',
            '预览带有两小时有效的草稿预览令牌，因此能看到草稿；管理 API 拒绝该令牌。',
            '区块检查器只能选中 `.prose` 之内的元素：页眉、页脚等布局属于主题，由所有页面共用。',
            '视图只能通过上述函数访问数据库，也看不到凭据：`site` 不含机密选项。',
          ],
        },
      ],
    },
  ],
}
