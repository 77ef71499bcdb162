// The menu's icons, imported by name so the layout does not pull the whole
// set; the screens table names them. A name missing here shows the fallback.
import { Circle, FileText, Files, Image, LayoutDashboard, Palette, Puzzle, Settings, Users, Wrench } from 'lucide-vue-next'

export const menuIcons = { LayoutDashboard, FileText, Files, Image, Palette, Puzzle, Users, Wrench, Settings }

export const fallbackIcon = Circle

export function menuIcon(name) {
  return Object.prototype.hasOwnProperty.call(menuIcons, name) ? menuIcons[name] : fallbackIcon
}
