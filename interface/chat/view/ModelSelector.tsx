// The model picker of the composer: a button naming the selected model and a
// dropdown of the models in list order. Unavailable models are shown but
// cannot be chosen; a click outside or Escape closes the dropdown.
import { Check, ChevronDown } from "lucide-react";
import { useEffect, useId, useRef, useState } from "react";
import type { ModelInfo } from "../../core/serviceInterface";

export interface ModelSelectorProps {
  models: readonly ModelInfo[];
  selectedModelId: string;
  onSelect: (modelId: string) => void;
  disabled?: boolean;
}

export function ModelSelector({
  models,
  selectedModelId,
  onSelect,
  disabled = false,
}: ModelSelectorProps) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const listId = useId();
  const selected = models.find((model) => model.id === selectedModelId);

  useEffect(() => {
    if (!open) return;
    const onPointer = (event: MouseEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") setOpen(false);
    };
    document.addEventListener("mousedown", onPointer);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onPointer);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);

  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);

  const choose = (model: ModelInfo) => {
    if (!model.available) return;
    onSelect(model.id);
    setOpen(false);
  };

  return (
    <div className="model-selector" ref={root}>
      <button
        type="button"
        className="model-selector-button"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        disabled={disabled}
        onClick={() => {
          if (!disabled) setOpen((value) => !value);
        }}
      >
        <span>{selected?.displayName ?? selectedModelId}</span>
        <ChevronDown size={14} aria-hidden="true" />
      </button>
      {open && (
        <div className="model-selector-menu" role="listbox" id={listId} aria-label="Model">
          {models.map((model) => {
            const isSelected = model.id === selectedModelId;
            return (
              <button
                type="button"
                key={model.id}
                role="option"
                className="model-option"
                aria-selected={isSelected}
                aria-disabled={!model.available}
                disabled={!model.available}
                onClick={() => choose(model)}
              >
                <span className="model-option-check" aria-hidden="true">
                  {isSelected ? <Check size={14} /> : null}
                </span>
                <span className="model-option-text">
                  <span className="model-option-name">{model.displayName}</span>
                  <span className="model-option-provider">{model.provider}</span>
                </span>
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}
