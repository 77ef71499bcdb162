// The theme authors' guide in English. Blocks: { p }, { list }, { code },
// { table: { head, rows } }; `backticks` mark code inside a text.
export default {
  sections: [
    {
      id: 'layout',
      title: 'Folder layout and theme.toml',
      blocks: [
        { p: 'A theme is one folder in the site\'s `themes/` folder. The folder name is the theme id: it names the theme in the studio and in asset addresses (`/themes/<id>/assets/…`).' },
        {
          code: `themes/<id>/
  theme.toml              name, version, author, description and [config]
  views/                  every *.html below it is a view, named by its path
    index.html            the home page with the latest posts
    post.html             one post
    page.html             one page
    page-full-width.html  a page with the "full width" template
    category.html         category and tag archives
    search.html           search results
    404.html              the not-found page
    layouts/              base.html, header.html, footer.html, post_card.html
  locales/<lang>.toml     texts for t(); the file name is the language ("en", "zh-CN")
  assets/                 served at /themes/<id>/assets/… (css/style.css, css/editor.css, js/, images/)
  .snapshots/             the studio's snapshots; never served, listed or edited`,
        },
        { p: 'The site renders the views by these names. A page falls back from `page-full-width.html` to `page.html` to `post.html`; a view that cannot be rendered answers "Template render error".' },
        {
          code: `name = "My Theme"
version = "1.0.0"
author = "Me"
description = "A short line for the Themes screen."

[config]
primary_color = "#2563eb"
show_sidebar = true
footer_text = "© 2026 My Site"

[[config.nav_links]]
title = "Home"
url = "/"`,
        },
        {
          list: [
            'The top-level `name`, `version`, `author` and `description` are shown on the Themes screen; without a name the folder name is shown.',
            'Everything under `[config]` reaches every view as `theme`: `{{ theme.primary_color }}`, `{% if theme.show_sidebar %}`. A manifest without `[config]` gives no `theme`.',
            'A `version` inside `[config]` is added to the addresses `theme_asset()` writes as `?v=…`, so browsers fetch changed files anew.',
            'Activating a theme compiles every view first. If one fails, nothing changes: the previous theme keeps serving.',
            'A theme created on the Themes screen is a copy of `default`, with "/themes/default/" rewritten to the new id, version "1.0.0" and your name, description and author. It is not activated.',
          ],
        },
      ],
    },
    {
      id: 'editor-style',
      title: 'The editor style contract',
      blocks: [
        { p: 'The post editor shows content in the site\'s own typography. It loads the style sheet "/themes/active/editor-style.css", which the server builds from the active theme: `assets/css/style.css`, then a `:root` rule setting `--theme-primary` and `--primary` when `[config]` has `primary_color`, then `assets/css/editor.css` when the theme has one. It is never cached, so a saved change shows at the next load.' },
        { p: 'Content is wrapped in an element of class ".prose" in the editor, and your views must wrap it the same way:' },
        {
          code: `<div class="prose">
  {{ post.ContentHTML|safe }}
</div>`,
        },
        {
          list: [
            'Scope the rules for headings, paragraphs, lists, tables, quotes, code and images to `.prose`: they then look the same in the editor and on the site.',
            'Editor-only rules (padding of the canvas, the height of empty blocks) go into `assets/css/editor.css`; it is loaded only in the editor, after `style.css`. The editor puts `.prose` inside `.nabix-iframe-editor-wrapper`.',
            'Do not make content styles depend on the header, sidebar or other layout: the editor has none of it.',
          ],
        },
      ],
    },
    {
      id: 'syntax',
      title: 'Template syntax',
      blocks: [
        { p: 'Views use Django\'s template language: `{{ expression|filter:argument }}` prints, `{% tag %}` controls, `{# … #}` is a comment. Output is HTML-escaped unless it is marked safe with `|safe`.' },
        {
          list: [
            'Inheritance: `{% extends "layouts/base.html" %}` with `{% block content %}…{% endblock %}`; `{{ block.super }}` prints the parent block.',
            'Includes: `{% include "layouts/post_card.html" with post=p heading="h3" %}`; `if_exists` renders nothing when the view is missing.',
            'Conditions and loops: `{% if %}…{% elif %}…{% else %}…{% endif %}`, `{% for p in posts %}…{% empty %}…{% endfor %}` with `forloop.counter`, `forloop.first`, `forloop.last`; `for` also takes `reversed` and `sorted`.',
            'Variables: `{% set total = posts|length %}`, `{% with %}`. Expressions allow `+ - * / %`, `and`, `or`, `not`, `==`, `!=`, `<`, `>`, `in`, lists `[1, 2]`, subscripts `x[0]` and calls `f(a, b)`.',
            'Macros: `{% macro card(p, size=2) %}…{% endmacro %}`, called as `{{ card(p) }}`; `{% macro m() export %}` in one view and `{% import "macros.html" m %}` in another.',
            '`{{-`, `-}}`, `{%-` and `-%}` remove the white space beside them.',
            'A missing variable or member prints nothing. Unknown tags (`load`, `url`, `csrf_token`, …) and unknown filters are compile errors, found when the view is saved.',
            'Dates use a reference-moment layout, not format letters: `{{ post.CreatedAt|date:"2006-01-02 15:04" }}`, where "2006" is the year, "01" the month, "02" the day, "15" the hour, "04" the minute and "05" the second.',
            'Every render has a budget: a view that loops without end fails instead of holding the server.',
          ],
        },
        { p: 'Post and page content is a template too when its HTML holds "{{" or "{%": it is evaluated on its own (no extends or include) with the same functions, `theme` and `site`. If it fails, the original HTML is shown.' },
      ],
    },
    {
      id: 'variables',
      title: 'Variables',
      blocks: [
        {
          table: {
            head: ['View', 'Variables'],
            rows: [
              ['every view', '`current_lang`, `theme` (the [config] table), `site` (the site\'s options such as `site_title`, `site_description`, `site_logo`, `site_favicon`, `site_icp`, `site_copyright`; credentials are never included), `seo`'],
              ['index.html', '`posts`, `is_front`, `is_home`'],
              ['post.html', '`post`, `toc`'],
              ['page.html, page-full-width.html', '`page` (also as `post`), `toc`, `is_front`, `is_home`'],
              ['category.html', '`term`, `posts` (categories and tags)'],
              ['search.html', '`query`, `total`, `posts`'],
              ['404.html', '`home_url`, `redirect_delay` (3 seconds)'],
            ],
          },
        },
        { p: 'Records are read by their members, spelled exactly so:' },
        {
          table: {
            head: ['Record', 'Members'],
            rows: [
              ['post, page', '`ID`, `Title`, `Slug`, `Excerpt`, `ContentHTML`, `Lang`, `Type`, `Status`, `Terms`, `ParentID`, `MenuOrder`, `TranslationGroupID`, `Permalink`, `CreatedAt`, `UpdatedAt`, `PublishedAt`, `Meta`, `AuthorID`'],
              ['term', '`ID`, `Name`, `Slug`, `Taxonomy` ("category" or "tag"), `Description`, `Lang`, `ParentID`'],
              ['repository file', '`ID`, `FileName`, `Slug`, `Ext`, `FileSize`, `DownloadCount`, `Description`, `Category`, `MimeType`, `CreatedAt`'],
              ['toc item', '`Level`, `Text`, `ID` (the heading\'s anchor)'],
              ['language', '`Code`, `Name`, `IsDefault`, `HomeURL`'],
              ['translation', '`Lang`, `Title`, `Slug`, `URL`'],
            ],
          },
        },
      ],
    },
    {
      id: 'functions',
      title: 'Functions and filters',
      blocks: [
        {
          table: {
            head: ['Function', 'Gives'],
            rows: [
              ['`t(lang, key, …)`', 'a text of the theme\'s locales (see Languages)'],
              ['`get_recent_posts(limit, lang)`', 'the latest published posts (10 by default)'],
              ['`get_posts_by_category(slug, limit, lang)`, `get_posts_by_tag(slug, limit, lang)`', 'the posts of a category or tag (10 by default)'],
              ['`get_pages(lang)`, `get_child_pages(id or slug, lang)`', 'published pages by menu order, then title'],
              ['`get_categories(lang)`, `get_tags(lang, limit)`', 'categories; tags (20 by default)'],
              ['`get_post(id or slug, lang)`, `get_page(id or slug, lang)`', 'one published post or page, or nothing'],
              ['`get_prev_post(post)`, `get_next_post(post)`, `get_related_posts(post, limit)`', 'neighbours in the same language; posts sharing the most terms (4 by default)'],
              ['`get_translations(group)`', 'the published translations of `post.TranslationGroupID`'],
              ['`get_languages()`', 'the site\'s languages, for a language switcher'],
              ['`permalink(post, lang)`, `category_url(term, lang)`, `tag_url(term, lang)`, `home_url(lang)`', 'addresses by the site\'s permalink settings'],
              ['`theme_asset(path)`', '"/themes/<id>/assets/" + path, with "?v=" + the [config] version when set'],
              ['`get_repo_files(limit)`, `get_repo_file(id or slug)`', 'files of the download repository (10 by default); link to "/d/" + slug or id'],
              ['`hook_head()`, `hook_footer()`, `site_verification_meta()`', 'see Hooks'],
            ],
          },
        },
        {
          list: [
            'After the fixed arguments, a number sets the limit and a text the language, in either order: `get_recent_posts(5, current_lang)` is `get_recent_posts(current_lang, 5)`. A limit outside 1 to 50 takes the default.',
            'Functions never fail a page: a query that fails gives an empty list or nothing. Lists hold published content only.',
            'The site\'s filters: `clean_excerpt:150` (plain text with "..."), `date:"layout"`, `format_bytes`, `word_count`, `reading_time` (minutes at 300 words a minute), `json_encode` (safe inside a script element), beside Django\'s built-in ones (`default`, `length`, `slice`, `upper`, `truncatechars`, `join`, `safe`, `escape`, …). `dictsort`, `filesizeformat`, `slugify`, `timesince` and `timeuntil` are not built in.',
          ],
        },
      ],
    },
    {
      id: 'hooks',
      title: 'Hooks',
      blocks: [
        {
          list: [
            '`{{ hook_head() }}` just before `</head>` and `{{ hook_footer() }}` just before `</body>` print the code administrators enter under Settings → Code injection, the scripts of active plugins and what plugins add through the "theme.head_render" and "theme.footer_render" hooks. A theme without them silences all of this.',
            '`{{ site_verification_meta() }}` in the head prints the site-verification tags that plugins supply ("seo.verification_meta").',
            'The `seo` values pass through the "seo.meta_resolve" plugin hook first, so an SEO plugin can change titles and descriptions without the theme knowing.',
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
      title: 'Languages and SEO metadata',
      blocks: [
        {
          list: [
            '`locales/<lang>.toml` holds flat `key = "text"` lines. `t(current_lang, "read_more")` looks in the request language, then (for Chinese) in "zh" and "zh-CN", then in "zh", "zh-CN" and "en"; a missing key prints the key itself.',
            'Counts: `t(current_lang, "downloads_count", n)` puts n in the text\'s `%d`; when the locale has a "<key>_one" text it is used for a singular count (1, and also 0 in French).',
            '`current_lang` is the request language: the language prefix of the path ("/en/…"), else `?lang=`, else the browser\'s languages, else the site\'s default language. `home_url(lang)` is "/" for the default language and "/en" for others.',
            'Pass `current_lang` to the list functions so each language lists its own content; a Chinese language matches "zh", "zh-cn", "zh-tw", "zh-hk", "zh-hans" and "zh-hant".',
            'Write `<html lang="{{ current_lang }}">` and, in post and page views, `<link rel="alternate" hreflang="{{ tr.Lang }}" href="{{ tr.URL }}">` for each of `get_translations(post.TranslationGroupID)`.',
          ],
        },
        { p: 'SEO values in `seo`: `title`, `page_title` (the post title formatted with the site title), `description`, `keywords`, `noindex`, `canonical_url`, `head_html`, `og_type`, `og_url`, `og_image` with `og_image_width`, `og_image_height` and `og_image_alt`, `site_name`, `twitter_card`.' },
        {
          list: [
            'When `seo.head_html` is set, a plugin has written the whole set of tags: print it with `|safe` and leave out your own meta tags, as the default `base.html` does with `{% if not seo.head_html %}`.',
            'Write `<meta name="robots" content="noindex, nofollow">` when `seo.noindex` is true (drafts in a preview are never indexed) and `<link rel="canonical">` from `seo.canonical_url`.',
          ],
        },
      ],
    },
    {
      id: 'studio',
      title: 'Studio safety',
      blocks: [
        {
          list: [
            'Every save is checked before it is written: a `.html` file must compile as a view of its theme (its extends and includes resolved), a `.toml` file must parse. A refused file keeps its old text on disk, and the message says why.',
            'Paths stay inside the theme, also through symbolic links; `.snapshots` cannot be read or written. Files are replaced whole, so a failed write leaves the old file intact; files above 2 MB do not open.',
            'Saving a file of the active theme reloads the theme at once and empties the page cache. The public site, and so the preview, always shows the active theme: activate a theme to see its changes there.',
            'Take a snapshot before large changes; the copilot takes one itself before it writes. Restoring a snapshot replaces the whole theme (all but `.snapshots`) with the snapshot\'s files.',
            'The preview carries a draft-preview token valid for two hours, so drafts can be seen; the administration API refuses that token.',
            'The block inspector targets only elements inside `.prose`: the header, footer and the rest of the layout belong to the theme and every page shares them.',
            'Views reach the database only through the functions above and never see credentials: `site` leaves out secret options.',
          ],
        },
      ],
    },
  ],
}
