// The content screens' browser flows, run in this order by admin.e2e.mjs
// with one shared context (see there): each opens its own pages from
// `ctx.adminState` or `ctx.sessionFor(…)` and closes them.
import firstPost from './first_post.mjs'
import lists from './lists.mjs'
import mediaCategories from './media_categories.mjs'
import editor from './editor.mjs'
import editorWriting from './editor_writing.mjs'
import editorTools from './editor_tools.mjs'
import assistant from './assistant.mjs'
import files from './files.mjs'
import rollbackCache from './rollback_cache.mjs'

export const contentFlows = [firstPost, lists, mediaCategories, editor, editorWriting, editorTools, assistant, files, rollbackCache]
