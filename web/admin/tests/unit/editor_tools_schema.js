// The editor's extensions for the panels' tests: Tiptap's own, and the
// smallest stand-ins for the editor's block types.
import { Node } from '@tiptap/core'
import StarterKit from '@tiptap/starter-kit'
import Image from '@tiptap/extension-image'
import { TableKit } from '@tiptap/extension-table'

const HtmlBlock = Node.create({
  name: 'htmlBlock',
  group: 'block',
  atom: true,
  addAttributes: () => ({ html: { default: '' } }),
  parseHTML: () => [{ tag: 'div[data-html-block]' }],
  renderHTML: () => ['div', { 'data-html-block': '' }],
})
const Columns = Node.create({ name: 'columns', group: 'block', content: 'column+', renderHTML: () => ['div', 0] })
const Column = Node.create({
  name: 'column',
  content: 'block+',
  addAttributes: () => ({ width: { default: null } }),
  renderHTML: () => ['div', 0],
})
const AlertBox = Node.create({ name: 'alertBox', group: 'block', content: 'block+', renderHTML: () => ['div', 0] })

export function testExtensions() {
  return [StarterKit, Image, TableKit, HtmlBlock, Columns, Column, AlertBox]
}
