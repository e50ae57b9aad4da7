import type * as React from "react";
import { Slot } from "@radix-ui/react-slot";
import { cva, type VariantProps } from "class-variance-authority";
import { cn } from "./cn";

export const buttonVariants = cva(
  [
    "inline-flex shrink-0 items-center justify-center gap-2 whitespace-nowrap rounded-lg font-medium",
    "cursor-pointer select-none transition-[color,background-color,border-color,box-shadow,filter] outline-none",
    "focus-visible:ring-2 focus-visible:ring-ring/60 focus-visible:ring-offset-2 focus-visible:ring-offset-background",
    "disabled:pointer-events-none disabled:opacity-50",
    "[&_svg]:pointer-events-none [&_svg]:shrink-0 [&_svg:not([class*='size-'])]:size-4",
  ],
  {
    variants: {
      variant: {
        default: "bg-primary text-primary-foreground shadow-sm hover:bg-primary/90",
        secondary: "bg-secondary text-foreground shadow-sm hover:bg-secondary/80",
        ghost: "text-foreground hover:bg-accent/30",
        outline: "border border-border bg-background/40 text-foreground hover:bg-accent/25",
        subtle: "bg-muted text-foreground hover:bg-muted/70",
        gradient: [
          "bg-linear-to-r from-action to-action-end text-action-foreground shadow-lg shadow-primary/25",
          "hover:brightness-110",
        ],
        destructive: "bg-destructive text-destructive-foreground shadow-sm hover:bg-destructive/90",
      },
      size: {
        sm: "h-8 px-3 text-xs",
        md: "h-10 px-4 text-sm",
        lg: "h-11 px-6 text-base",
        icon: "size-10",
      },
      tone: {
        normal: "",
        glass: "border border-white/15 bg-white/10",
      },
    },
    compoundVariants: [
      // The gradient keeps its colours in glass tone, only lets the backdrop through a little.
      {
        variant: "gradient",
        tone: "glass",
        className: "from-action/90 to-action-end/90",
      },
    ],
    defaultVariants: { variant: "default", size: "md", tone: "normal" },
  },
);

export type ButtonProps = React.ComponentProps<"button"> &
  VariantProps<typeof buttonVariants> & { asChild?: boolean };

export function Button({ className, variant, size, tone, asChild = false, ...props }: ButtonProps) {
  const Comp = asChild ? Slot : "button";
  return (
    <Comp
      data-slot="button"
      className={cn(buttonVariants({ variant, size, tone }), className)}
      {...props}
    />
  );
}
