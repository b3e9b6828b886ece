// The three-dot menu of rows and headers. Clicks on the trigger and inside the
// menu stay inside it (a row's menu never selects the row), shortcuts are
// hints only, and closing the menu leaves focus where it is.
import { EllipsisVertical } from "lucide-react";
import { DropdownMenu } from "radix-ui";
import type { SyntheticEvent } from "react";

export interface ActionMenuItem {
  label: string;
  shortcut?: string;
  danger?: boolean;
  disabled?: boolean;
  onSelect: () => void;
}

export interface ActionMenuProps {
  ariaLabel: string;
  items: readonly ActionMenuItem[];
  triggerClassName?: string;
  side?: "top" | "right" | "bottom" | "left";
  align?: "start" | "center" | "end";
  onOpenChange?: (open: boolean) => void;
}

const stop = (event: SyntheticEvent) => event.stopPropagation();

export function ActionMenu({
  ariaLabel,
  items,
  triggerClassName,
  side = "bottom",
  align = "end",
  onOpenChange,
}: ActionMenuProps) {
  const triggerClass = triggerClassName
    ? `action-menu-trigger ${triggerClassName}`
    : "action-menu-trigger";
  return (
    <DropdownMenu.Root modal={false} {...(onOpenChange ? { onOpenChange } : {})}>
      <DropdownMenu.Trigger
        className={triggerClass}
        aria-label={ariaLabel}
        onClick={stop}
        onPointerDown={stop}
        onMouseDown={stop}
      >
        <EllipsisVertical size={16} aria-hidden="true" />
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content
          className="action-menu-content"
          side={side}
          align={align}
          sideOffset={4}
          onClick={stop}
          onPointerDown={stop}
          onCloseAutoFocus={(event) => event.preventDefault()}
        >
          {items.map((item) => (
            <DropdownMenu.Item
              key={item.label}
              className={item.danger ? "action-menu-item danger" : "action-menu-item"}
              disabled={item.disabled ?? false}
              onSelect={() => item.onSelect()}
            >
              <span className="action-menu-label">{item.label}</span>
              {item.shortcut ? (
                <span className="action-menu-shortcut" aria-hidden="true">
                  {item.shortcut}
                </span>
              ) : null}
            </DropdownMenu.Item>
          ))}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
